#pragma once
// What the WebSocket server and its sessions report to the core server. Every call except
// CountRtmpConnectedClients runs on one of the server's event loops: the calls about one client
// on its session's loop, in order; calls about different clients may run at the same time.

#include "platform/RandomAccessStream.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace NsBridge {

class IWebSocketServerConsumer {
public:
    virtual ~IWebSocketServerConsumer() = default;
    virtual void OnServerStarted() = 0;
    // After the handshake; the host name is empty until the reverse lookup ends.
    virtual void OnClientConnected(uint32_t clientId, const std::string& host, const std::string& ip) = 0;
    virtual void OnClientHostResolved(uint32_t clientId, const std::string& host) = 0;
    // Once per session, whatever ended it.
    virtual void OnClientDisconnected(uint32_t clientId, const std::string& host, const std::string& ip) = 0;
    // The consumer keeps the stream as long as it needs: the session reads no further while
    // too many of its messages are held (see CClientSession).
    virtual void OnTextMessage(uint32_t clientId, const std::shared_ptr<CRandomAccessStream>& message) = 0;
    virtual void OnBinaryMessage(uint32_t clientId, const std::shared_ptr<CRandomAccessStream>& message) = 0;
    // How many browsers hold a connected RTMP connection now; asked on the pipe thread at each
    // hand-over, which keeps room for the connections of the others.
    virtual size_t CountRtmpConnectedClients() = 0;
};

} // namespace NsBridge
