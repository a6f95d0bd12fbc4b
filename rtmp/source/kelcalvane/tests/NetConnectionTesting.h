/*
 * The message builders wrap AMF0 bytes from the encode helpers into an IMessage through a property
 * sheet, so a test can hand the connection exactly what a server would send. FakeChannel keeps the
 * message sink that the connection registers with setDefaultMessageSink and pushes built messages
 * into it, so deliver does nothing until that registration has happened. What the fakes record is
 * kept under a mutex and read back as copies. This lets a test thread inspect sends, statuses and
 * answers while connection threads still add to them. The sink and the observer copy each buffer
 * they receive, release it with std::free and only then run their optional hooks, outside their
 * locks.
 */
#pragma once
// Test doubles around a connection: a channel that records what is sent and lets a test play
// the server, a recording connection sink and result observer, and builders of received
// messages.

#include "AmfTesting.h"
#include "EventTesting.h"

#include "rtmp/Amf.h"
#include "rtmp/Channel.h"
#include "rtmp/CommandInterpreter.h"
#include "rtmp/CommandMessageBody.h"
#include "rtmp/NetConnection.h"
#include "rtmp/ProtocolManager.h"
#include "rtmp/RtmpMessage.h"
#include "rtmp/UserArguments.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace NsTest {

using NsKelCalvane::NsAmf::TAmfObject;
using NsKelCalvane::NsAmf::TAmfObjectPtr;

// An RTMP message as the engine hands it up: `type` with `payload` on message stream `streamId`.
inline std::shared_ptr<IMessage> receivedMessage(unsigned type, const std::string& payload, unsigned streamId = 0,
                                                 unsigned timestamp = 0)
{
    registerRtmpProtocols();
    auto sheet = createPropertySheet();
    setPropertyValue<std::shared_ptr<IByteBuffer>>(sheet, PropPayload, input(payload));
    setPropertyValue<char>(sheet, PropMessageType, static_cast<char>(type));
    setPropertyValue<unsigned>(sheet, PropMessageStreamId, streamId);
    // The length always equals the payload's byte count, so a 20-byte command body yields a
    // message of length 20.
    setPropertyValue<unsigned>(sheet, PropMessageLength, static_cast<unsigned>(payload.size()));
    setPropertyValue<unsigned>(sheet, PropTimestamp, timestamp);
    return createRtmpMessage(sheet);
}

// Builds an AMF object from name and value pairs, as in object({{"code", text("ok")}}), for the
// command and info objects a test sends.
inline TAmfObjectPtr object(std::initializer_list<std::pair<std::string, std::shared_ptr<IPropertyValue>>> members)
{
    return std::make_shared<TAmfObject>(members);
}

inline std::shared_ptr<IPropertyValue> text(const std::string& value)
{
    return makePropertyValue<std::string>(value);
}

inline std::shared_ptr<IPropertyValue> number(double value)
{
    return makePropertyValue<double>(value);
}

inline std::shared_ptr<IPropertyValue> nested(const TAmfObjectPtr& members)
{
    // Wrapping an object as a property value lets one object be a member of another, as in
    // object({{"data", nested(object({...}))}}).
    return makePropertyValue<TAmfObjectPtr>(members);
}

// The AMF0 body of a command: name, transaction id, command object (Null when empty), then
// the raw `arguments`.
inline std::string commandBody(const std::string& name, double transactionId, const TAmfObjectPtr& commandObject,
                               const std::string& arguments = "")
{
    // The pieces are encoded one by one and concatenated. `arguments` must already be AMF0 bytes,
    // since it is appended as it is. For example, commandBody("_result", 1, nullptr) gives the
    // string "_result", the number 1 and Null.
    return encode(name) + encode(transactionId) + encode(commandObject) + arguments;
}

inline std::string payloadOf(const std::shared_ptr<IMessage>& message)
{
    return contentOf(message->getPayload());
}

// The command name and transaction id of an AMF0 command message.
inline std::pair<std::string, int32_t> commandHeader(const std::shared_ptr<IMessage>& message)
{
    std::string name;
    // The id stays -1 unless readCommandHeader writes one, so a test can tell a header that was
    // not read from one with id 0.
    int32_t transactionId = -1;
    NsKelCalvane::readCommandHeader(message->getPayload(), name, transactionId);
    return {name, transactionId};
}

// One recorded send. FakeChannel::send always stores stream 0, and lastSent returns a
// value-initialized entry with a null message when nothing was sent.
struct SentMessage {
    std::shared_ptr<IMessage> message;
    EMessagePriority priority;
    int streamId;
};

// A sub-channel that accepts and drops every send and only remembers its stream id, its sink and
// whether it was closed.
class FakeSubChannel final : public ISubChannel, public std::enable_shared_from_this<FakeSubChannel> {
public:
    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override
    {
        result.reset();
        if (id == IID_ISubChannel) {
            NsCommon::answerInterface<ISubChannel>(result, this);
        }
    }
    [[nodiscard]] bool send(std::shared_ptr<IMessage>, EMessagePriority) override { return true; }
    bool isClosed() override { return false; }
    void setMessageSink(std::shared_ptr<IMessageSink> sink) override { m_sink = sink; }
    unsigned getPendingCount() override { return 0; }
    // Any id is stored, but 0 is answered with false, so a caller passing 0 sees a refusal.
    bool setStreamId(int streamId) override
    {
        m_streamId = streamId;
        return streamId != 0;
    }
    int getStreamId() override { return m_streamId; }
    // close and unregisterStream both set `closed`, so a test cannot tell the two apart from this
    // flag.
    void close() override { closed = true; }
    void discardPending() override {}
    void unregisterStream() override { closed = true; }
    EProtocolId getProtocolId() override { return ProtocolRtmp; }
    void sendUserControlEvent(std::shared_ptr<IPropertySheet>) override {}

    bool closed = false;

private:
    // Held weakly, so the sub-channel never keeps the sink alive.
    std::weak_ptr<IMessageSink> m_sink;
    int m_streamId = 0;
};

// A channel with no transport: records what the connection asks of it, and lets a test fire
// the channel's events and deliver messages of stream 0 as the server would.
class FakeChannel final : public IChannel, public EventSourceImpl, public std::enable_shared_from_this<FakeChannel> {
public:
    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override
    {
        result.reset();
        if (id == IID_IChannel) {
            NsCommon::answerInterface<IChannel>(result, this);
        } else if (id == IID_IEventSource) {
            NsCommon::answerInterface<IEventSource>(result, this);
        }
    }
    void listen(EProtocolId, unsigned) override {}
    // Only the lowest bit of `type` picks the slot: type 0 or 2 goes to buffers[0], type 1 or 3 to
    // buffers[1].
    void setOutputBuffer(unsigned value, int type) override { buffers[type & 1] = value; }
    unsigned getOutputBuffer(int type) override { return buffers[type & 1]; }
    bool setSendTimeout(int) override { return true; }
    bool setKeepAlive(int) override { return true; }
    // The arguments are recorded first. Then onConnect runs on the caller's thread before connect
    // returns, so a test can act while the connection is still inside the transport's connect.
    void connect(std::string url, std::string bindAddress, std::string bindPort) override
    {
        connectedUrl = url;
        boundAddress = bindAddress;
        boundPort = bindPort;
        if (onConnect) {
            onConnect(*this);
        }
    }
    [[nodiscard]] bool send(std::shared_ptr<IMessage> message, EMessagePriority priority) override
    {
        // A refused message is not recorded, so sent() lists only what the channel took.
        if (refuseSends) {
            return false;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sent.push_back({message, priority, 0});
        return true;
    }
    bool isClosed() override { return closed; }
    // Each call is recorded with its flag, but `closed` is not changed here. isClosed only turns
    // true when the test sets it.
    void close(bool discardMsgs) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        closes.push_back(discardMsgs);
    }
    void setDefaultMessageSink(std::shared_ptr<IMessageSink> sink) override { m_sink = sink; }
    // The hook lets a test learn the moment the connection asks for the protocol, before the
    // answer is returned.
    EProtocolId getProtocolId() override
    {
        if (onGetProtocolId) {
            onGetProtocolId();
        }
        return ProtocolRtmp;
    }
    // The channel keeps every sub-channel it makes, so the test can check `closed` on each after
    // the connection lets it go.
    std::shared_ptr<ISubChannel> createSubChannel() override
    {
        auto subChannel = std::make_shared<FakeSubChannel>();
        subChannels.push_back(subChannel);
        return subChannel;
    }
    void setResultObserver(std::shared_ptr<IInterface>) override {}
    void sendUserControlEvent(std::shared_ptr<IPropertySheet>) override {}

    // The server's side.
    void fire(EEventId id, std::shared_ptr<IPropertySheet> properties = nullptr) { fireEvent(id, properties); }
    // The sink is held weakly, so a message is dropped before setDefaultMessageSink or once the
    // sink is gone. Messages are built for stream 0 at timestamp 0.
    void deliver(unsigned type, const std::string& payload)
    {
        if (auto sink = m_sink.lock()) {
            sink->PushMessage(receivedMessage(type, payload));
        }
    }
    void deliverCommand(const std::string& body) { deliver(Amf0Command, body); }

    // Returns a copy taken under the lock, so the caller can iterate while other threads keep
    // sending.
    std::vector<SentMessage> sent()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sent;
    }
    SentMessage lastSent()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sent.empty() ? SentMessage{} : m_sent.back();
    }
    size_t closeCount()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return closes.size();
    }

    std::string connectedUrl;
    std::string boundAddress;
    std::string boundPort;
    unsigned buffers[2] = {0, 0};
    std::vector<bool> closes;
    std::vector<std::shared_ptr<FakeSubChannel>> subChannels;
    std::function<void(FakeChannel&)> onConnect;
    std::function<void()> onGetProtocolId;

    // What send answers: refused (as a full bound would, or a closed connection with `closed`).
    std::atomic<bool> refuseSends{false};
    std::atomic<bool> closed{false};

private:
    std::mutex m_mutex;
    std::vector<SentMessage> m_sent;
    std::weak_ptr<IMessageSink> m_sink;
};

// A connection sink that records the status reports and the server's calls.
class RecordingSink final : public INetConnectionSink, public std::enable_shared_from_this<RecordingSink> {
public:
    // `hadData` tells a null buffer from an empty one, which `data` alone cannot show.
    struct ServerCall {
        std::string name;
        std::string data;
        bool hadData;
        std::shared_ptr<IResultObserver> answer;
    };

    // The hook runs after the lock is released, so a hook that calls statuses() or codes() does
    // not block on this mutex, which is not recursive.
    void onStatus(NetStatusInfo info) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_statuses.push_back(info);
        }
        if (onStatusReport) {
            onStatusReport(info);
        }
    }
    void onCommand(std::string name, const char* data, unsigned length, std::shared_ptr<IResultObserver> answer) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back({name, data ? std::string(data, length) : std::string(), data != nullptr, answer});
        // The sink takes the buffer it is given. After the copy, the buffer is released with
        // std::free, so the caller must pass a block from malloc or null.
        std::free(const_cast<char*>(data));
    }

    std::vector<NetStatusInfo> statuses()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_statuses;
    }
    // The codes come in the order the statuses arrived.
    std::vector<std::string> codes()
    {
        std::vector<std::string> result;
        for (const auto& status : statuses()) {
            result.push_back(status.code);
        }
        return result;
    }
    std::vector<ServerCall> calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

    std::function<void(const NetStatusInfo&)> onStatusReport;

private:
    std::mutex m_mutex;
    std::vector<NetStatusInfo> m_statuses;
    std::vector<ServerCall> m_calls;
};

// A result observer that keeps each answer.
class RecordingResultObserver final : public IResultObserver,
                                      public std::enable_shared_from_this<RecordingResultObserver> {
public:
    struct Answer {
        ECommandResponse response;
        std::string data;
    };

    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override
    {
        result.reset();
        if (id == IID_IResultObserver) {
            NsCommon::answerInterface<IResultObserver>(result, this);
        }
    }
    // As in RecordingSink, the buffer is copied and freed. onAnswer runs only after the lock is
    // released, so it may call back into the connection or read answers() without blocking here.
    void onResult(ECommandResponse response, const char* data, unsigned length) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_answers.push_back({response, data ? std::string(data, length) : std::string()});
        }
        std::free(const_cast<char*>(data));
        if (onAnswer) {
            onAnswer(response);
        }
    }
    std::vector<Answer> answers()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_answers;
    }

    std::function<void(ECommandResponse)> onAnswer;

private:
    std::mutex m_mutex;
    std::vector<Answer> m_answers;
};

} // namespace NsTest
