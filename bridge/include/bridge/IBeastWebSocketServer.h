#pragma once
// The worker's WebSocket server as the core server uses it. Run and Stop belong to the main
// and watch threads; everything else may be called from any thread while the loop runs.

#include "bridge/IMediaOutlet.h"
#include "bridge/QueuedPacket.h"

#include "platform/UniqueFd.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace NsBridge {

class IBeastWebSocketServer {
public:
    virtual ~IBeastWebSocketServer() = default;
    // Runs the event loop until Stop; an exception that leaves a handler is logged and the
    // loop goes on.
    virtual void Run() = 0;
    // Closes every session with 1001 "going away" (waiting a little for the close handshakes),
    // then stops the loops; not from a loop thread.
    virtual void Stop() = 0;
    virtual void CloseClient(uint32_t clientId) = 0;
    // Host name and IP text; empty for an unknown id.
    virtual std::pair<std::string, std::string> GetClientInfo(uint32_t clientId) = 0;
    // True for an unknown id.
    virtual bool IsPacketDropAllowed(uint32_t clientId) = 0;
    virtual void SetPacketDropAllowed(uint32_t clientId, bool allowed) = 0;
    // Queue one message; true when the session is open afterwards.
    virtual bool SendText(uint32_t clientId, const std::string& text, int64_t timestamp) = 0;
    virtual bool SendBinary(uint32_t clientId, uint64_t streamKey, QueuedPacket frame) = 0;
    // The client's media queue, to be kept instead of naming the client per frame; empty for
    // an unknown id.
    virtual std::weak_ptr<IMediaOutlet> GetMediaOutlet(uint32_t clientId) = 0;
    // Adopts a connected TCP socket handed over by the supervisor as a new client session on
    // one of the loops, and answers once the loop has done so (true) or could not (false).
    virtual bool HandleSocketTransferRequest(UniqueFd socket) = 0;
    virtual bool RemoveClient(uint32_t clientId) = 0;
    // The ids of the sessions held: every adopted socket from its adoption to its end, those
    // still in their HTTP upgrade (no client for the consumer yet) included.
    virtual std::vector<uint32_t> GetClientIds() = 0;
};

} // namespace NsBridge
