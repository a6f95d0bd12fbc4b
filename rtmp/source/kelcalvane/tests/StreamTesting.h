#pragma once
// Test doubles around a stream: a sub-channel that records what the stream does with it and
// delivers messages as the server would, and a sink that records every callback.

#include "NetConnectionTesting.h"

#include "rtmp/NetStream.h"

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace NsTest {

class RecordingSubChannel final : public ISubChannel, public std::enable_shared_from_this<RecordingSubChannel> {
public:
    RecordingSubChannel() { registerRtmpProtocols(); }

    // Only the ISubChannel id is answered; any other id leaves result empty.
    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override
    {
        result.reset();
        if (id == IID_ISubChannel) {
            NsCommon::answerInterface<ISubChannel>(result, this);
        }
    }
    // A refused send records nothing. An accepted one stores the message with its priority and the
    // stream id current at that moment. It also adds an action: "send " plus the first part of the
    // command header for AMF0 commands, otherwise "send type " plus the numeric type.
    [[nodiscard]] bool send(std::shared_ptr<IMessage> message, EMessagePriority priority) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (refuseSends) {
                return false;
            }
            m_sent.push_back({message, priority, m_streamId});
            const unsigned type = static_cast<uint8_t>(getPropertyValue<char>(message, PropMessageType));
            m_actions.push_back(type == Amf0Command ? "send " + commandHeader(message).first
                                                    : "send type " + std::to_string(type));
        }
        // Runs after the lock is released, so the callback may call sent() or actions() without
        // deadlocking on the non-recursive mutex.
        if (whileSending) {
            whileSending();
        }
        return true;
    }
    bool isClosed() override { return closed; }
    void setMessageSink(std::shared_ptr<IMessageSink> sink) override { m_sink = sink; }
    // A fixed count, independent of how many messages were sent.
    unsigned getPendingCount() override { return 7; }
    // Only refusedStreamId is refused, and the previous id is then kept. Any accepted id tags
    // later sends and delivered messages.
    bool setStreamId(int streamId) override
    {
        if (streamId == refusedStreamId) {
            return false;
        }
        m_streamId = streamId;
        return true;
    }
    int getStreamId() override { return m_streamId; }
    // close, discardPending and unregisterStream only append their action text, so tests can
    // compare the exact order of calls against the sends.
    void close() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_actions.push_back("close");
    }
    void discardPending() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_actions.push_back("discard");
    }
    void unregisterStream() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_actions.push_back("unregister");
    }
    EProtocolId getProtocolId() override { return ProtocolRtmp; }
    // Only the event's type is kept, not the rest of the property sheet.
    void sendUserControlEvent(std::shared_ptr<IPropertySheet> event) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_userControlEvents.push_back(getPropertyValue<EUserControlEventType>(event, PropUserControlEvent));
    }

    // The server's side: a message of `type` on this stream.
    void deliver(unsigned type, const std::string& payload, unsigned timestamp = 0)
    {
        // The sink is held weakly, so if the stream never set one or has been destroyed, the
        // message is silently dropped.
        if (auto sink = m_sink.lock()) {
            sink->PushMessage(receivedMessage(type, payload, static_cast<unsigned>(m_streamId), timestamp));
        }
    }

    // Each accessor returns a copy taken under the lock, safe to inspect while sends continue.
    std::vector<SentMessage> sent()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sent;
    }
    std::vector<std::string> actions()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_actions;
    }
    std::vector<EUserControlEventType> userControlEvents()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_userControlEvents;
    }

    // The default of -1 means every stream id is accepted unless a test sets one to refuse.
    int refusedStreamId = -1;
    // Set: every message is refused, as by a connection whose server does not read, or (with
    // `closed`) by a connection that is closed.
    std::atomic<bool> refuseSends{false};
    // Reported by isClosed() only; it does not block sends unless refuseSends is set too.
    std::atomic<bool> closed{false};
    // Runs in every accepted send, before it returns: what the server may do as soon as a message
    // leaves, while the sending thread is still on its way back.
    std::function<void()> whileSending;

private:
    std::mutex m_mutex;
    std::vector<SentMessage> m_sent;
    std::vector<std::string> m_actions;
    std::vector<EUserControlEventType> m_userControlEvents;
    // Weak so the channel does not keep the stream's sink alive.
    std::weak_ptr<IMessageSink> m_sink;
    int m_streamId = 0;
};

// Every callback of a stream as one line of text; media and data keep their bytes.
class RecordingStreamSink final : public INetStreamSink, public std::enable_shared_from_this<RecordingStreamSink> {
public:
    // One media message as received: its timestamp, message type and a copy of its bytes.
    struct Media {
        unsigned timestamp;
        unsigned type;
        std::string bytes;
    };

    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId) override { result.reset(); }
    // The four strings are joined with '|', so a status with empty details ends in a bare bar,
    // e.g. "status Success|status|StreamCreated|".
    void onStatus(const char* code, const char* level, const char* description, const char* details) override
    {
        record(std::string("status ") + code + "|" + level + "|" + description + "|" + details);
    }
    void onPlayStatus(const char* code, const char* level) override
    {
        record(std::string("playStatus ") + code + "|" + level);
    }
    // Data bytes are recorded as hex; null data records an empty hex string. The sink takes
    // ownership of the block and releases it with std::free.
    void onData(const char* name, const char* data, unsigned length) override
    {
        record(std::string("data ") + name + "|" + toHex(data ? std::string(data, length) : std::string()));
        std::free(const_cast<char*>(data));
    }
    // Media goes to m_media rather than m_calls, so calls() never lists media. The bytes are
    // copied before the block is freed.
    void onMessage(unsigned timestamp, unsigned type, const char* data, unsigned length) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_media.push_back({timestamp, type, std::string(data, length)});
        std::free(const_cast<char*>(data));
    }
    void onPublish(const char* name, const char* type) override
    {
        record(std::string("publish ") + name + "|" + type);
    }
    void onUnpublish() override { record("unpublish"); }
    // start and length are truncated to integers and the flags written as words or "-". For
    // example, play("accepted", 0, -1, true, false) records "play accepted|0|-1|reset|-".
    void onPlay(const char* name, double start, double length, bool reset, bool ignoreTimestamp) override
    {
        record(std::string("play ") + name + "|" + std::to_string(static_cast<long long>(start)) + "|" +
               std::to_string(static_cast<long long>(length)) + "|" + (reset ? "reset" : "-") + "|" +
               (ignoreTimestamp ? "ignore" : "-"));
    }
    void onSeek(double position) override { record("seek " + std::to_string(static_cast<long long>(position))); }
    void onPause(bool pause, bool clientPaused) override
    {
        // The two flags are written as adjacent digits, e.g. pause true and clientPaused false
        // gives "pause 10".
        record(std::string("pause ") + (pause ? "1" : "0") + (clientPaused ? "1" : "0"));
    }
    void onReceive(unsigned type, bool flag) override
    {
        record("receive " + std::to_string(type) + (flag ? " on" : " off"));
    }
    void onClose() override { record("close"); }
    void onStop() override { record("stop"); }

    std::vector<std::string> calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    std::vector<Media> media()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_media;
    }
    // Exact whole-line match against a snapshot of the calls.
    bool heard(const std::string& line)
    {
        const auto all = calls();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    // compare() returns 0 only when the line begins with the whole prefix; lines shorter than the
    // prefix never match.
    bool heardPrefix(const std::string& prefix)
    {
        const auto all = calls();
        return std::any_of(all.begin(), all.end(),
                           [&](const std::string& line) { return line.compare(0, prefix.size(), prefix) == 0; });
    }

private:
    void record(std::string line)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(std::move(line));
    }

    std::mutex m_mutex;
    std::vector<std::string> m_calls;
    std::vector<Media> m_media;
};

} // namespace NsTest
