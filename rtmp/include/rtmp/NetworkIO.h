#pragma once
// A transport connection: one non-blocking socket served by one of the process's I/O loops
// (epoll, a few threads for all connections). When the socket is readable the loop pushes what
// it holds into the layer above; when the layer above signals DataReady the loop pulls the bytes
// to send out of it. Everything the loop calls runs on its thread and must not block.
//
// Events (EventSource.h), fired from the connection's own event source:
//   Connected (1)      Connect succeeded and the socket is on its I/O loop; no sheet.
//   ConnectFailed (2)  Connect could not connect; PropHost (string) and PropPort (int).
//   Disconnected (8)   the peer closed, receiving or sending failed, or the layer above threw
//                      from push or fetch; no sheet. Fired once per connection.
//   TransportEnded (11) the socket has left its I/O loop, however the connection ended (the
//                      peer, a failure, or a Disconnect, once its drain is over or given up):
//                      nothing more is sent or received. No sheet; fired once, on the loop's
//                      thread, by a connection that was on a loop.
// The connection observes DataReady (0) of the layer above: its loop then fetches and sends.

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
    // The layers the loop fetches from and pushes into; set before Connect.
    virtual void SetBytesPump(std::weak_ptr<IBytesPump> pump) = 0;
    virtual void SetBytesSink(std::weak_ptr<IBytesSink> sink) = 0;
    // Connects to the first address of `host` that accepts, optionally bound to a local address,
    // and puts the socket on an I/O loop. Blocks the calling thread while it resolves, connects
    // and (TLS) completes the handshake; fires Connected or ConnectFailed on it.
    virtual void Connect(std::string host, int port, std::string bindAddress, std::string bindPort) = 0;
    // Takes the socket off its loop and closes it. May be called from any thread, any number of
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
