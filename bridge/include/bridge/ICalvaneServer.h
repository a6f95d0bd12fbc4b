#pragma once
// What a connection handler sees of the core server: sending to its browser, closing it, and
// its media options. Every send takes the sender's time stamp (steady-clock ns) and returns at
// once; messages for a client that is gone are dropped.

#include "bridge/QueuedPacket.h"

#include <json/value.h>

#include <cstdint>
#include <string>

namespace NsBridge {

class IConnectionHandler;

class ICalvaneServer {
public:
    virtual ~ICalvaneServer() = default;
    // Runs the event loop on the calling thread; true when it ended because of stop().
    virtual bool start() = 0;
    virtual void stop() = 0;
    virtual void closeClient(uint32_t clientId) = 0;
    virtual void closeAllClients() = 0;
    virtual bool isPacketDropAllowed(uint32_t clientId) = 0;
    virtual void allowPacketDrop(uint32_t clientId, bool allowed) = 0;
    virtual uint32_t sendJsonMessage(uint32_t clientId, const Json::Value& value, int64_t timestamp) = 0;
    virtual uint32_t sendTextMessage(uint32_t clientId, const std::string& text, int64_t timestamp) = 0;
    // Queues one binary frame as it is (its time stamp is the sender's); `streamKey` (1 or more)
    // names the media stream, frames of one key leave in order. `handler` is the client's
    // handler when the caller is that handler (saves looking it up), else null.
    virtual uint32_t sendMediaFrame(uint32_t clientId, IConnectionHandler* handler, uint64_t streamKey,
                                    QueuedPacket frame) = 0;
    virtual uint32_t sendMethodNotFound(uint32_t clientId, const std::string& type, const std::string& name,
                                        const std::string& method, int64_t timestamp) = 0;
};

} // namespace NsBridge
