#pragma once
// The per-stream and per-shared-object handlers a connection handler owns and routes to.

#include "platform/RandomAccessStream.h"

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>

namespace NsBridge {

class INetStreamHandler {
public:
    virtual ~INetStreamHandler() = default;
    // An "NSFunc" message for this stream, on the dispatcher thread.
    virtual void handleMessage(const Json::Value& message, uint32_t textLength) = 0;
    // Media the browser publishes on this stream (FLV tag data).
    virtual void sendAudio(uint32_t timestamp, const std::shared_ptr<CRandomAccessStream>& payload) = 0;
    virtual void sendVideo(uint32_t timestamp, const std::shared_ptr<CRandomAccessStream>& payload) = 0;
    virtual void close() = 0;
    virtual std::string getStreamName() const = 0;
};

class ISharedObjectHandler {
public:
    virtual ~ISharedObjectHandler() = default;
    virtual void handleMessage(const Json::Value& message) = 0;
    virtual void connect() = 0;
    virtual void close() = 0;
};

} // namespace NsBridge
