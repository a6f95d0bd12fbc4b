#pragma once
// One browser connection as the core server, the load report and the idle check see it. The
// getters are called from the report and idle threads and take no lock of the handler.

#include "bridge/BrowserJson.h"
#include "bridge/IMediaOutlet.h"

#include "platform/DataSpan.h"
#include "platform/RandomAccessStream.h"

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>

namespace NsBridge {

class IConnectionHandler {
public:
    virtual ~IConnectionHandler() = default;
    virtual std::string getClientHostName() const = 0;
    virtual std::string getClientIp() const = 0;
    // The peer's name, once the reverse lookup has found it.
    virtual void setClientHostName(const std::string& host) = 0;
    virtual uint32_t getConnectionId() const = 0;
    virtual bool isRtmpConnected() const = 0;
    virtual std::string getRtmpUrl() const = 0;
    virtual uint32_t getSharedObjectCount() const = 0;
    virtual uint32_t getNetStreamCount() const = 0;
    virtual int64_t getConnectionAgeMs() const = 0;
    virtual int64_t getRtmpConnectionAgeMs() const = 0;
    virtual uint64_t getWsUpBytes() const = 0;
    virtual uint64_t getWsDownBytes() const = 0;
    virtual uint64_t getRtmpUpBytes() const = 0;
    virtual uint64_t getRtmpDownBytes() const = 0;
    virtual bool wantsVideoFragmentation() const = 0;
    virtual void setVideoFragmentation(bool enabled) = 0;
    virtual void closeRtmpConnection() = 0;
    // On the dispatcher thread, one message at a time; the stream holds the whole message.
    virtual void handleTextMessage(const BrowserText& text) = 0;
    virtual void handleBinaryMessage(const std::shared_ptr<CRandomAccessStream>& message) = 0;
    virtual Json::Value getInfo() const = 0;
    virtual void addSentBytes(bool isRtmp, uint32_t count) = 0;
    virtual void addReceivedBytes(bool isRtmp, uint32_t count) = 0;
    // Marks the browser gone for good; returns the earlier mark.
    virtual bool markDisconnected() = 0;
    virtual bool isDisconnected() const = 0;
    virtual bool isHeartbeatEnabled() const = 0;
    virtual bool wantsPremixedAudio() const = 0;
    // The rate (Hz) at which the stream handlers hand in premix audio.
    virtual uint32_t getPremixSampleRate() const = 0;
    // A stream's decoded audio, 16-bit mono at the premix rate, for the mixer; on the I/O loop
    // thread of the RTMP connection, which must not block. False, and nothing kept, while
    // premixed audio is off.
    virtual bool addPremixAudio(const std::string& nsId, const std::string& streamName, uint32_t timestamp,
                                const DataSpan& pcm) = 0;
    // The stream is gone: its premix buffer goes too.
    virtual void erasePremixBuffer(const std::string& nsId) = 0;
    // The browser's media queue: set once, before the handler is shared with other threads;
    // null once the session is gone (or when none was set).
    virtual void setMediaOutlet(std::weak_ptr<IMediaOutlet> outlet) = 0;
    virtual std::shared_ptr<IMediaOutlet> getMediaOutlet() const = 0;
};

} // namespace NsBridge
