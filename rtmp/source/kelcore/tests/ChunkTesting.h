#pragma once
// Messages, a recording message sink and a fake transport for the chunk layer's tests, fuzz
// target and benchmark.

#include "RtmpChunkifier.h"

#include "rtmp/MessagePipeline.h"
#include "rtmp/MessageScheduler.h"
#include "rtmp/ProtocolManager.h"
#include "rtmp/RtmpMessage.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace NsTest {

// A root buffer over a copy of `bytes` in one chunk.
inline std::shared_ptr<IByteBuffer> chunkOf(const std::string& bytes)
{
    char* block = static_cast<char*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    std::memcpy(block, bytes.data(), bytes.size());
    return IByteBuffer::Create(static_cast<unsigned>(bytes.size()), block);
}

inline std::string textOf(const std::shared_ptr<IByteBuffer>& buffer)
{
    if (!buffer) {
        return "";
    }
    std::string bytes(buffer->getSize(), '\0');
    buffer->read(bytes.data(), static_cast<unsigned>(bytes.size()));
    return bytes;
}

// The sheet a message is made from; `length` need not match the payload.
inline std::shared_ptr<IPropertySheet> messageSheet(uint8_t type, std::shared_ptr<IByteBuffer> payload, unsigned length,
                                                    unsigned timestamp = 0, unsigned streamId = 0)
{
    auto sheet = createPropertySheet();
    setPropertyValue<char>(sheet, PropMessageType, static_cast<char>(type));
    setPropertyValue<unsigned>(sheet, PropMessageStreamId, streamId);
    setPropertyValue<unsigned>(sheet, PropMessageLength, length);
    setPropertyValue<unsigned>(sheet, PropTimestamp, timestamp);
    setPropertyValue<std::shared_ptr<IByteBuffer>>(sheet, PropPayload, std::move(payload));
    return sheet;
}

inline std::shared_ptr<IRtmpMessage> makeMessage(uint8_t type, const std::string& payload, unsigned timestamp = 0,
                                                 unsigned streamId = 0)
{
    return IRtmpMessage::Create(messageSheet(type, payload.empty() ? nullptr : chunkOf(payload),
                                             static_cast<unsigned>(payload.size()), timestamp, streamId));
}

// What a received message says, for comparisons.
struct MessageRecord {
    unsigned type = 0;
    unsigned streamId = 0;
    unsigned timestamp = 0;
    std::string payload;
    bool hasPayload = false;

    bool operator==(const MessageRecord&) const = default;
};

inline MessageRecord recordOf(const std::shared_ptr<IMessage>& message)
{
    MessageRecord record;
    record.type = static_cast<uint8_t>(getPropertyValue<char>(message, PropMessageType));
    record.streamId = getPropertyValue<unsigned>(message, PropMessageStreamId);
    record.timestamp = getPropertyValue<unsigned>(message, PropTimestamp);
    record.hasPayload = message->getPayload() != nullptr;
    record.payload = textOf(message->getPayload());
    return record;
}

class RecordingSink final : public IMessageSink, public std::enable_shared_from_this<RecordingSink> {
public:
    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override
    {
        result.reset();
        if (id == IID_IMessageSink) {
            NsCommon::answerInterface<IMessageSink>(result, this);
        }
    }

    void PushMessage(std::shared_ptr<IMessage> message) override
    {
        messages.push_back(recordOf(message));
        if (onMessage) {
            onMessage(message);
        }
    }

    std::vector<MessageRecord> messages;
    std::function<void(const std::shared_ptr<IMessage>&)> onMessage;
};

// The first four payload bytes of a message as a big-endian number (fewer count as zeros in
// front).
inline uint32_t payloadWord(const std::shared_ptr<IMessage>& message)
{
    const std::string text = textOf(message->getPayload());
    uint32_t value = 0;
    for (size_t i = 0; i < 4 && i < text.size(); ++i) {
        value = (value << 8) | static_cast<uint8_t>(text[i]);
    }
    return value;
}

// Stands where the protocol control layer will be for a received message: a SetChunkSize or
// an Abort goes back to the chunk layer as ChangeInChunkSize or DiscardStream. True when the
// message was one of the two. Unlike that layer, which drops a payload shorter than four bytes,
// this one reads its missing bytes as zeros and acts on it.
inline bool actAsControlLayer(RtmpChunkifier& chunkifier, const std::shared_ptr<IMessage>& message)
{
    const uint8_t type = messageTypeOf(message);
    if (type != SetChunkSize && type != Abort) {
        return false;
    }
    auto sheet = createPropertySheet();
    if (type == SetChunkSize) {
        setPropertyValue<unsigned>(sheet, PropChunkSize, payloadWord(message));
        chunkifier.OnEvent(ChangeInChunkSize, "", sheet);
    } else {
        setPropertyValue<unsigned>(sheet, PropAbortChunkStreamId, payloadWord(message));
        chunkifier.OnEvent(DiscardStream, "", sheet);
    }
    return true;
}

// Stands where the transport and the protocol control layers will be: pushes received bytes
// into a chunk layer and drains its outgoing chunks.
class FakeTransport {
public:
    explicit FakeTransport(std::shared_ptr<RtmpChunkifier> chunkifier) : m_chunkifier(std::move(chunkifier)) {}

    void receive(const std::string& bytes) { m_chunkifier->push(chunkOf(bytes)); }

    // Every chunk the layer has to send, in order, as one byte string.
    std::string drain(std::vector<std::string>* chunks = nullptr)
    {
        std::string bytes;
        while (auto chunk = m_chunkifier->fetch()) {
            const std::string text = textOf(chunk);
            bytes += text;
            if (chunks != nullptr) {
                chunks->push_back(text);
            }
        }
        return bytes;
    }

private:
    std::shared_ptr<RtmpChunkifier> m_chunkifier;
};

} // namespace NsTest

namespace NsTest {

inline std::string bytesOf(std::initializer_list<int> values)
{
    std::string text;
    for (int v : values) {
        text.push_back(static_cast<char>(v));
    }
    return text;
}

// A format 0 chunk header on a chunk stream from 2 to 319.
inline std::string formatZeroHeader(unsigned chunkStreamId, unsigned timestamp, unsigned length, uint8_t type,
                                    unsigned streamId)
{
    const std::string basic = chunkStreamId < 64 ? bytesOf({static_cast<int>(chunkStreamId)})
                                                 : bytesOf({0, static_cast<int>(chunkStreamId - 64)});
    return basic + bytesOf({static_cast<int>((timestamp >> 16) & 0xFF),
                    static_cast<int>((timestamp >> 8) & 0xFF), static_cast<int>(timestamp & 0xFF),
                    static_cast<int>((length >> 16) & 0xFF), static_cast<int>((length >> 8) & 0xFF),
                    static_cast<int>(length & 0xFF), type, static_cast<int>(streamId & 0xFF),
                    static_cast<int>((streamId >> 8) & 0xFF), static_cast<int>((streamId >> 16) & 0xFF),
                    static_cast<int>((streamId >> 24) & 0xFF)});
}

// The wire bytes of `messages` as a chunk layer with a scheduler writes them at `chunkSize`,
// interleaved by the scheduler; each entry is (message, stream id, priority).
struct Outgoing {
    std::shared_ptr<IRtmpMessage> message;
    int32_t streamId;
    EMessagePriority priority;
};

inline std::string writeStream(const std::vector<Outgoing>& messages, unsigned chunkSize = 128)
{
    auto scheduler = createRtmpScheduler();
    auto chunkifier = makeRtmpChunkifier();
    chunkifier->writer()->setChunkSize(chunkSize);
    chunkifier->setMessagePump(std::dynamic_pointer_cast<IMessagePump>(scheduler));
    for (const auto& outgoing : messages) {
        scheduler->schedule(outgoing.message, outgoing.streamId, outgoing.priority);
    }
    return FakeTransport(chunkifier).drain();
}

} // namespace NsTest
