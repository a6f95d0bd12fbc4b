#pragma once
// A transport connection: one socket with a reader thread that pushes received bytes into the
// layer above and a writer thread that pulls the bytes to send out of it.
//
// Events (EventSource.h), fired from the connection's own event source:
//   Connected (1)      Connect succeeded and both threads run; no sheet.
//   ConnectFailed (2)  Connect could not connect; PropHost (string) and PropPort (int).
//   Disconnected (8)   the peer closed, receiving or sending failed, or the layer above threw
//                      from push or fetch; no sheet. Fired once per connection.
// The connection observes DataReady (0) of the layer above: it wakes the writer.

#include "EventSource.h"
#include "Interface.h"
#include "ProtocolId.h"

#include <cstdint>
#include <memory>
#include <string>

enum ENetworkIOType : int32_t {
    NetworkIOStream = 0,
};

class INetworkIO : public IInterface {
public:
    // The layers the writer fetches from and the reader pushes into; set before the threads run.
    virtual void SetBytesPump(std::weak_ptr<IBytesPump> pump) = 0;
    virtual void SetBytesSink(std::weak_ptr<IBytesSink> sink) = 0;
    // Connects to the first address of `host` that accepts, optionally bound to a local address,
    // and starts the threads. Blocks the calling thread; fires Connected or ConnectFailed on it.
    virtual void Connect(std::string host, int port, std::string bindAddress, std::string bindPort) = 0;
    // Stops both threads and releases the socket. May be called from any thread, any number of
    // times; called on an I/O thread (from an observer running there) it only asks for the end
    // and returns without waiting: without `closeNow` what the layers above still hold is sent
    // first (for a bounded time), then the connection closes.
    virtual void Disconnect(bool closeNow) = 0;
    // Type 0: the most bytes written in one system call; type 1: the socket's send buffer.
    virtual void SetOutputBuffer(unsigned value, int type) = 0;
    virtual unsigned GetOutputBuffer(int type) = 0;
    virtual bool SetSendTimeout(int seconds) = 0;
    virtual bool SetKeepAlive(int seconds) = 0;
};

// A new, unconnected connection: plain TCP for RTMP and RTMPT, TLS (with the process-wide
// TlsOptions) for RTMPS. Any other protocol or type throws Exception(34).
std::shared_ptr<INetworkIO> createNetworkIO(EProtocolId protocol, ENetworkIOType type);

// Whether the calling thread is one of the I/O threads that serve the connections: a wait there
// stalls every connection on that thread, so callers hand such waits to the transport.
bool onNetworkIOThread();
