#include "rtmp/RtmpMessage.h"

#include "rtmp/Exception.h"
#include "rtmp/Logger.h"

#include <atomic>

namespace {

// Header record: byte 0 type, 1-3 length (big-endian), 4-7 timestamp (little-endian),
// 8-10 message stream id (big-endian).
constexpr unsigned kHeaderSize = 11;
constexpr unsigned kNotChunkedYet = 0xFFFFFFFFu;

class RtmpMessage final : public IRtmpMessage, public IPropertySheet, public std::enable_shared_from_this<RtmpMessage> {
public:
    explicit RtmpMessage(const std::shared_ptr<IPropertySheet>& sheet) : m_header(IByteBuffer::Create(kHeaderSize, nullptr))
    {
        m_header->fill(0, kHeaderSize);
        if (auto payload = getProperty(sheet, PropPayload)) {
            m_payload = getValue<std::shared_ptr<IByteBuffer>>(payload);
        } else {
            SDK_ASSERT_FAILED();
        }
        setType(static_cast<EMessageType>(static_cast<uint8_t>(getPropertyValue<char>(sheet, PropMessageType))));
        setStreamId(static_cast<unsigned>(getPropertyValue<int>(sheet, PropMessageStreamId)));
        setLength(static_cast<unsigned>(getPropertyValue<int>(sheet, PropMessageLength)));
        setTimestamp(static_cast<unsigned>(getPropertyValue<int>(sheet, PropTimestamp)));
    }

    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override
    {
        NsCommon::answerQuery<NsCommon::Offer<IPropertySheet, IID_IPropertySheet>,
                              NsCommon::Offer<IRtmpMessage, IID_IRtmpMessage>,
                              NsCommon::Offer<IMessage, IID_IMessage>>(result, id, this);
    }

    std::shared_ptr<IByteBuffer> getPayload() override { return m_payload; }

    void setLength(unsigned length) override { putBigEndian24(1, length); }
    void setStreamId(unsigned streamId) override { putBigEndian24(8, streamId); }
    void setType(EMessageType type) override { byte(0) = static_cast<char>(type); }
    void setTimestamp(unsigned timestamp) override
    {
        for (unsigned i = 0; i < 4; ++i) {
            byte(4 + i) = static_cast<char>((timestamp >> (8 * i)) & 0xFFu);
        }
    }

    unsigned getLength() override { return bigEndian24(1); }
    unsigned getStreamId() override { return bigEndian24(8); }
    uint8_t getType() override { return unsignedByte(0); }
    unsigned getTimestamp() override
    {
        unsigned timestamp = 0;
        for (unsigned i = 0; i < 4; ++i) {
            timestamp |= static_cast<unsigned>(unsignedByte(4 + i)) << (8 * i);
        }
        return timestamp;
    }

    bool isAudioSequenceHeader() override
    {
        return getType() == Audio && payloadSize() >= 2 && codec() == makeFourCC("mp4a") && payloadByte(1) == 0;
    }

    bool isVideoSequenceHeader() override
    {
        const uint32_t fourCC = codec();
        return getType() == Video && payloadSize() >= 5 &&
               (fourCC == makeFourCC("H264") || fourCC == makeFourCC("avc1") || fourCC == makeFourCC("h264")) &&
               payloadByte(1) == 0;
    }

    std::shared_ptr<IRtmpMessage> clone() override
    {
        const unsigned length = getLength();
        std::shared_ptr<IByteBuffer> copy;
        if (length != 0) {
            if (payloadSize() < length) {
                throw Exception(NsCommon::kErrorOutOfRange);
            }
            copy = IByteBuffer::Create(length, nullptr);
            copy->copy(m_payload, length);
        }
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
        case PropBytesChunked: result = makePropertyValue<unsigned>(m_bytesChunked.load()); break;
        case PropChunkSize:
            if (m_payload) {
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
            switch (first & 0x0Fu) {
            case 2: return makeFourCC("H263");
            case 4: return makeFourCC("VP6F");
            case 5: return makeFourCC("VP6A");
            case 7: return makeFourCC("H264");
            default: return 0;
            }
        }
        if (getType() == Audio) {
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
    char& byte(unsigned index) { return *m_header->at(index); }
    uint8_t unsignedByte(unsigned index) { return static_cast<uint8_t>(*m_header->at(index)); }

    void putBigEndian24(unsigned offset, unsigned value)
    {
        byte(offset) = static_cast<char>((value >> 16) & 0xFFu);
        byte(offset + 1) = static_cast<char>((value >> 8) & 0xFFu);
        byte(offset + 2) = static_cast<char>(value & 0xFFu);
    }

    unsigned bigEndian24(unsigned offset)
    {
        return (static_cast<unsigned>(unsignedByte(offset)) << 16) |
               (static_cast<unsigned>(unsignedByte(offset + 1)) << 8) | unsignedByte(offset + 2);
    }

    unsigned payloadSize() { return m_payload ? m_payload->getSize() : 0; }
    unsigned payloadByte(unsigned index) { return static_cast<uint8_t>(*m_payload->at(index)); }

    unsigned payloadBigEndian32()
    {
        unsigned value = 0;
        for (unsigned i = 0; i < 4; ++i) {
            value = (value << 8) | payloadByte(i);
        }
        return value;
    }

    std::shared_ptr<IByteBuffer> m_header;
    std::shared_ptr<IByteBuffer> m_payload;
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

std::shared_ptr<IRtmpMessage> createRtmpMessage(std::shared_ptr<IPropertySheet> sheet)
{
    return IRtmpMessage::Create(std::move(sheet));
}

uint32_t getCodec(const std::shared_ptr<IRtmpMessage>& message)
{
    auto* rtmp = dynamic_cast<RtmpMessage*>(message.get());
    return rtmp ? rtmp->codec() : 0;
}
