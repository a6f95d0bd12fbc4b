/*
 * Implements the RTMP message: a payload buffer fixed at construction, plus header fields for
 * type, stream id, length and timestamp, and bookkeeping for chunk progress, transaction id and
 * priority. The object answers both as an IRtmpMessage with typed getters and setters and as an
 * IPropertySheet keyed by property id. Both paths go through the same setters, so the 24-bit
 * masking applies either way. It reads the codec from the first payload byte to spot audio and
 * video sequence headers, and can deep-copy itself. Free helpers read type, stream id and
 * timestamp through the typed interface when available and fall back to properties otherwise.
 */
#include "rtmp/RtmpMessage.h"

#include "rtmp/Exception.h"
#include "rtmp/Logger.h"

#include <atomic>

namespace {

// Starting value of m_bytesChunked, a marker meaning no chunk of this message has been written
// yet.
constexpr unsigned kNotChunkedYet = 0xFFFFFFFFu;
// Length and stream id are kept to 24 bits; for example, a length of 0x01000005 is stored as 5.
constexpr unsigned kLow24Bits = 0xFFFFFFu;

class RtmpMessage final : public IRtmpMessage, public IPropertySheet, public std::enable_shared_from_this<RtmpMessage> {
public:
    explicit RtmpMessage(const std::shared_ptr<IPropertySheet>& sheet)
    {
        // A sheet without a payload asserts and leaves m_payload null; codec() and the
        // sequence-header tests then return zero or false for it.
        if (auto payload = getProperty(sheet, PropPayload)) {
            m_payload = getValue<std::shared_ptr<IByteBuffer>>(payload);
        } else {
            SDK_ASSERT_FAILED();
        }
        // Each header field goes through its setter, so the stream id and length are masked here
        // just as when they are set later.
        setType(static_cast<EMessageType>(static_cast<uint8_t>(getPropertyValue<char>(sheet, PropMessageType))));
        setStreamId(static_cast<unsigned>(getPropertyValue<int>(sheet, PropMessageStreamId)));
        setLength(static_cast<unsigned>(getPropertyValue<int>(sheet, PropMessageLength)));
        setTimestamp(static_cast<unsigned>(getPropertyValue<int>(sheet, PropTimestamp)));
    }

    RtmpMessage(EMessageType type, unsigned streamId, unsigned timestamp, unsigned length,
                std::shared_ptr<IByteBuffer> payload)
        : m_payload(std::move(payload)), m_length(length & kLow24Bits), m_timestamp(timestamp),
          m_streamId(streamId & kLow24Bits), m_type(type)
    {
    }

    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override
    {
        NsCommon::answerQuery<NsCommon::Offer<IPropertySheet, IID_IPropertySheet>,
                              NsCommon::Offer<IRtmpMessage, IID_IRtmpMessage>,
                              NsCommon::Offer<IMessage, IID_IMessage>>(result, id, this);
    }

    std::shared_ptr<IByteBuffer> getPayload() override { return m_payload; }
    // Lets the free helpers below reach the typed getters without a property lookup.
    IRtmpMessage* asRtmpMessage() override { return this; }

    void setLength(unsigned length) override { m_length = length & kLow24Bits; }
    void setStreamId(unsigned streamId) override { m_streamId = streamId & kLow24Bits; }
    void setType(EMessageType type) override { m_type = static_cast<uint8_t>(type); }
    void setTimestamp(unsigned timestamp) override { m_timestamp = timestamp; }

    unsigned getLength() override { return m_length; }
    unsigned getStreamId() override { return m_streamId; }
    uint8_t getType() override { return m_type; }
    unsigned getTimestamp() override { return m_timestamp; }

    bool isAudioSequenceHeader() override
    {
        // True for an audio message whose first byte's high nibble maps to mp4a and whose second
        // byte is zero; the size check keeps payloadByte(1) in range.
        return getType() == Audio && payloadSize() >= 2 && codec() == makeFourCC("mp4a") && payloadByte(1) == 0;
    }

    bool isVideoSequenceHeader() override
    {
        // Needs a video message of at least five payload bytes, a codec recognised as H.264 and a
        // zero second byte.
        const uint32_t fourCC = codec();
        return getType() == Video && payloadSize() >= 5 &&
               (fourCC == makeFourCC("H264") || fourCC == makeFourCC("avc1") || fourCC == makeFourCC("h264")) &&
               payloadByte(1) == 0;
    }

    std::shared_ptr<IRtmpMessage> clone() override
    {
        // The copy holds only getLength() bytes of payload, so bytes beyond the stated length are
        // dropped; a zero length gives a null payload.
        const unsigned length = getLength();
        std::shared_ptr<IByteBuffer> copy;
        if (length != 0) {
            // A payload shorter than the stated length cannot be copied and throws an out-of-range
            // exception.
            if (payloadSize() < length) {
                throw Exception(NsCommon::kErrorOutOfRange);
            }
            copy = IByteBuffer::Create(length, nullptr);
            copy->copy(m_payload, length);
        }
        // The clone is rebuilt through the property-sheet constructor, so chunk progress,
        // transaction id and priority are not carried over and start at their defaults.
        auto sheet = createPropertySheet();
        setPropertyValue<char>(sheet, PropMessageType, static_cast<char>(getType()));
        setPropertyValue<int>(sheet, PropMessageStreamId, static_cast<int>(getStreamId()));
        setPropertyValue<int>(sheet, PropTimestamp, static_cast<int>(getTimestamp()));
        setPropertyValue<int>(sheet, PropMessageLength, static_cast<int>(length));
        setPropertyValue<std::shared_ptr<IByteBuffer>>(sheet, PropPayload, copy);
        return IRtmpMessage::Create(sheet);
    }

    void get(std::shared_ptr<IPropertyValue>& result, EPropertyId id) override
    {
        switch (id) {
        case PropPayload:
            result = makePropertyValue<std::shared_ptr<IInterface>>(NsCommon::asRoot<IByteBuffer>(m_payload));
            break;
        case PropMessageStreamId: result = makePropertyValue<int>(static_cast<int>(getStreamId())); break;
        case PropMessageLength: result = makePropertyValue<unsigned>(getLength()); break;
        case PropTimestamp: result = makePropertyValue<unsigned>(getTimestamp()); break;
        // load() returns the writer thread's latest count without taking a lock.
        case PropBytesChunked: result = makePropertyValue<unsigned>(m_bytesChunked.load()); break;
        case PropChunkSize:
            if (m_payload) {
                // The chunk size is read from the first four payload bytes in big-endian order.
                result = makePropertyValue<unsigned>(payloadBigEndian32());
            } else {
                result.reset();
            }
            break;
        case PropMessageType: result = makePropertyValue<char>(static_cast<char>(getType())); break;
        case PropTransactionId: result = makePropertyValue<unsigned>(m_transactionId); break;
        case PropMessagePriority: result = makePropertyValue<int>(m_priority); break;
        default: result.reset(); break;
        }
    }

    void set(EPropertyId id, std::shared_ptr<IPropertyValue> value) override
    {
        switch (id) {
        case PropMessageStreamId: setStreamId(getUnsignedValue(value)); break;
        case PropMessageLength: setLength(static_cast<unsigned>(getIntValue(value))); break;
        case PropTimestamp: setTimestamp(static_cast<unsigned>(getIntValue(value))); break;
        // Storing a chunk count replaces the not-chunked marker.
        case PropBytesChunked: m_bytesChunked = static_cast<unsigned>(getIntValue(value)); break;
        case PropTransactionId: m_transactionId = static_cast<unsigned>(getIntValue(value)); break;
        case PropMessageType: setType(static_cast<EMessageType>(static_cast<uint8_t>(getCharValue(value)))); break;
        case PropMessagePriority: m_priority = static_cast<int32_t>(getUnsignedValue(value)); break;
        case PropPayload: SDK_ASSERT_FAILED(); break; // the payload is fixed at construction
        default: break;
        }
    }

    uint32_t codec()
    {
        if (!m_payload || m_payload->getSize() == 0) {
            return 0;
        }
        const unsigned first = payloadByte(0);
        if (getType() == Video) {
            // For video, the codec id is the low nibble of the first byte; for example, 0x17 gives
            // 7 and so H264.
            switch (first & 0x0Fu) {
            case 2: return makeFourCC("H263");
            case 4: return makeFourCC("VP6F");
            case 5: return makeFourCC("VP6A");
            case 7: return makeFourCC("H264");
            default: return 0;
            }
        }
        if (getType() == Audio) {
            // For audio, the codec id is the high nibble; for example, 0xAF shifts to 10 and so
            // mp4a, while ids 4 to 6 all map to nmos.
            switch (first >> 4) {
            case 2: return makeFourCC(".mp3");
            case 4:
            case 5:
            case 6: return makeFourCC("nmos");
            case 10: return makeFourCC("mp4a");
            case 11: return makeFourCC("spex");
            default: return 0;
            }
        }
        return 0;
    }

private:
    unsigned payloadSize() { return m_payload ? m_payload->getSize() : 0; }
    unsigned payloadByte(unsigned index) { return static_cast<uint8_t>(*m_payload->at(index)); }

    unsigned payloadBigEndian32()
    {
        unsigned value = 0;
        for (unsigned i = 0; i < 4; ++i) {
            // Each step shifts in the next byte; for example, bytes 00 00 10 00 give 4096.
            value = (value << 8) | payloadByte(i);
        }
        return value;
    }

    std::shared_ptr<IByteBuffer> m_payload;
    unsigned m_length = 0;
    unsigned m_timestamp = 0;
    unsigned m_streamId = 0;
    uint8_t m_type = 0;
    // Written by the connection's writer thread while a close on another thread may read it.
    std::atomic<unsigned> m_bytesChunked{kNotChunkedYet};
    unsigned m_transactionId = 0;
    int32_t m_priority = 0;
};

} // namespace

std::shared_ptr<IRtmpMessage> IRtmpMessage::Create(std::shared_ptr<IPropertySheet> sheet)
{
    return std::make_shared<RtmpMessage>(sheet);
}

std::shared_ptr<IRtmpMessage> IRtmpMessage::Create(EMessageType type, unsigned streamId, unsigned timestamp,
                                                   unsigned length, std::shared_ptr<IByteBuffer> payload)
{
    return std::make_shared<RtmpMessage>(type, streamId, timestamp, length, std::move(payload));
}

std::shared_ptr<IRtmpMessage> createRtmpMessage(std::shared_ptr<IPropertySheet> sheet)
{
    return IRtmpMessage::Create(std::move(sheet));
}

uint8_t messageTypeOf(const std::shared_ptr<IMessage>& message)
{
    // Uses the typed getter when the message is an IRtmpMessage and otherwise reads the property;
    // a null message takes the property path.
    if (IRtmpMessage* rtmp = message ? message->asRtmpMessage() : nullptr) {
        return rtmp->getType();
    }
    return static_cast<uint8_t>(getPropertyValue<char>(message, PropMessageType));
}

unsigned messageStreamIdOf(const std::shared_ptr<IMessage>& message)
{
    if (IRtmpMessage* rtmp = message ? message->asRtmpMessage() : nullptr) {
        return rtmp->getStreamId();
    }
    return getPropertyValue<unsigned>(message, PropMessageStreamId);
}

unsigned messageTimestampOf(const std::shared_ptr<IMessage>& message)
{
    if (IRtmpMessage* rtmp = message ? message->asRtmpMessage() : nullptr) {
        return rtmp->getTimestamp();
    }
    return getPropertyValue<unsigned>(message, PropTimestamp);
}

uint32_t getCodec(const std::shared_ptr<IRtmpMessage>& message)
{
    // Only this file's RtmpMessage class supplies a codec; any other IRtmpMessage implementation
    // yields 0.
    auto* rtmp = dynamic_cast<RtmpMessage*>(message.get());
    return rtmp ? rtmp->codec() : 0;
}
