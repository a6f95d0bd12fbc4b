/*
 * Tests IRtmpMessage, whether it is built from a property sheet or from fields. Each test reads
 * the message back three ways: through its own getters, through the live sheet view from
 * getPropertySheet, and through the free helpers messageTypeOf, messageStreamIdOf and
 * messageTimestampOf, which also serve messages that only have a sheet. It also covers: the
 * payload staying fixed, the chunk size read from a SetChunkSize payload, codec and
 * sequence-header detection from the first payload bytes, clone, and queryInterface.
 */
#include "ByteBufferTesting.h"
#include "CapturingLogger.h"

#include "rtmp/Exception.h"
#include "rtmp/RtmpMessage.h"

#include <gtest/gtest.h>

using NsTest::bufferOf;

namespace {

// An empty payload is stored as a null buffer, not an empty one, and the length is always the
// payload's size. The int casts carry 0xFFFFFFFF through as -1, and the getters give 0xFFFFFFFF
// back (see the Audio case at 384).
std::shared_ptr<IRtmpMessage> messageOf(uint8_t type, const std::string& payload, unsigned timestamp = 0,
                                        unsigned streamId = 0)
{
    auto sheet = createPropertySheet();
    setPropertyValue<char>(sheet, PropMessageType, static_cast<char>(type));
    setPropertyValue<int>(sheet, PropMessageStreamId, static_cast<int>(streamId));
    setPropertyValue<int>(sheet, PropMessageLength, static_cast<int>(payload.size()));
    setPropertyValue<int>(sheet, PropTimestamp, static_cast<int>(timestamp));
    setPropertyValue<std::shared_ptr<IByteBuffer>>(sheet, PropPayload,
                                                   payload.empty() ? nullptr : bufferOf({payload}));
    return IRtmpMessage::Create(sheet);
}

// The sheet is a live view: writing through it changes what the message's getters return (352 and
// 353).
std::shared_ptr<IPropertySheet> viewOf(const std::shared_ptr<IRtmpMessage>& message)
{
    return getPropertySheet(message);
}

} // namespace

TEST(RtmpMessage, HeaderFieldsThroughBothViews)
{
    // A timestamp that uses all four bytes shows any truncation, and 200 fits in the stream id's
    // 24 bits.
    auto message = messageOf(Amf0Command, "abc", 0x01020304u, 200);
    EXPECT_EQ(message->getType(), Amf0Command);
    EXPECT_EQ(message->getLength(), 3u);
    EXPECT_EQ(message->getTimestamp(), 0x01020304u);
    EXPECT_EQ(message->getStreamId(), 200u);

    auto sheet = viewOf(message);
    ASSERT_TRUE(sheet);
    EXPECT_EQ(getPropertyValue<unsigned>(sheet, PropTimestamp), 0x01020304u);
    EXPECT_EQ(getPropertyValue<unsigned>(sheet, PropMessageStreamId), 200u);
    EXPECT_EQ(getPropertyValue<char>(sheet, PropMessageType), Amf0Command);
    // A message that has not been chunked reports 0xFFFFFFFF bytes chunked; clone starts from the
    // same value (491).
    EXPECT_EQ(getPropertyValue<unsigned>(sheet, PropBytesChunked), 0xFFFFFFFFu);
    auto payload = getPropertyValue<std::shared_ptr<IInterface>>(sheet, PropPayload);
    EXPECT_EQ(std::dynamic_pointer_cast<IByteBuffer>(payload), message->getPayload());

    // The stream id keeps only its low 24 bits, so (1 << 24) + 1 reads back as 1.
    setPropertyValue<unsigned>(sheet, PropMessageStreamId, (1u << 24) + 1);
    EXPECT_EQ(message->getStreamId(), 1u);
    setPropertyValue<int>(sheet, PropMessagePriority, 1000);
    setPropertyValue<unsigned>(sheet, PropTransactionId, 7u);
    setPropertyValue<int>(sheet, PropBytesChunked, 0);
    EXPECT_EQ(getPropertyValue<int>(sheet, PropMessagePriority), 1000);
    EXPECT_EQ(getPropertyValue<unsigned>(sheet, PropTransactionId), 7u);
    EXPECT_EQ(getPropertyValue<unsigned>(sheet, PropBytesChunked), 0u);
}

// A message that only has a property sheet: the header readers fall back to its properties.
class SheetOnlyMessage final : public IMessage {
public:
    explicit SheetOnlyMessage(std::shared_ptr<IPropertySheet> sheet) : m_sheet(std::move(sheet)) {}
    // It answers only the property-sheet id, so asRtmpMessage gives null and the helpers must read
    // the sheet.
    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override
    {
        result = id == IID_IPropertySheet ? NsCommon::asRoot<IPropertySheet>(m_sheet) : nullptr;
    }
    std::shared_ptr<IByteBuffer> getPayload() override { return nullptr; }

private:
    std::shared_ptr<IPropertySheet> m_sheet;
};

TEST(RtmpMessage, BuiltFromFieldsReadsAsBuiltFromASheet)
{
    struct Case {
        uint8_t type;
        unsigned streamId;
        unsigned timestamp;
        std::string payload;
    };
    // These cases cover the largest 24-bit stream id, an all-ones timestamp and a stream id over
    // 24 bits. With (1 << 24) + 5, both builds read back 5, and the empty payload gives a null
    // buffer.
    const Case cases[] = {
        {Video, 1, 40, "video"},
        {Audio, 0xFFFFFF, 0xFFFFFFFFu, "a"},
        {Amf0Data, (1u << 24) + 5, 0x01020304u, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.streamId);
        auto payload = c.payload.empty() ? nullptr : bufferOf({c.payload});
        const auto length = static_cast<unsigned>(c.payload.size());
        auto fromFields = IRtmpMessage::Create(static_cast<EMessageType>(c.type), c.streamId, c.timestamp, length, payload);
        auto fromSheet = messageOf(c.type, c.payload, c.timestamp, c.streamId);
        for (const auto& message : {fromFields, fromSheet}) {
            EXPECT_EQ(message->getType(), c.type);
            EXPECT_EQ(message->getStreamId(), c.streamId & 0xFFFFFFu);
            EXPECT_EQ(message->getTimestamp(), c.timestamp);
            EXPECT_EQ(message->getLength(), length);
            const std::shared_ptr<IMessage> plain = message;
            EXPECT_EQ(plain->asRtmpMessage(), message.get());
            // For a real RTMP message, the free helpers agree with the values read through its
            // sheet.
            EXPECT_EQ(messageTypeOf(plain), static_cast<uint8_t>(getPropertyValue<char>(message, PropMessageType)));
            EXPECT_EQ(messageStreamIdOf(plain), getPropertyValue<unsigned>(message, PropMessageStreamId));
            EXPECT_EQ(messageTimestampOf(plain), getPropertyValue<unsigned>(message, PropTimestamp));
        }
        EXPECT_EQ(fromFields->getPayload(), payload);
        EXPECT_EQ(getPropertyValue<unsigned>(fromFields, PropBytesChunked), 0xFFFFFFFFu);

        // On a sheet-only message the helpers return the sheet's values unmasked, so (1 << 24) + 5
        // comes back whole at 416.
        auto sheet = createPropertySheet();
        setPropertyValue<char>(sheet, PropMessageType, static_cast<char>(c.type));
        setPropertyValue<unsigned>(sheet, PropMessageStreamId, c.streamId);
        setPropertyValue<unsigned>(sheet, PropTimestamp, c.timestamp);
        const std::shared_ptr<IMessage> other = std::make_shared<SheetOnlyMessage>(sheet);
        EXPECT_EQ(other->asRtmpMessage(), nullptr);
        EXPECT_EQ(messageTypeOf(other), c.type);
        EXPECT_EQ(messageStreamIdOf(other), c.streamId);
        EXPECT_EQ(messageTimestampOf(other), c.timestamp);
    }
}

TEST(RtmpMessage, PayloadIsFixedAndOtherIdsIgnored)
{
    // Replacing the payload through the sheet logs exactly one assertion record and leaves the
    // original buffer in place.
    NsTest::ScopedLogger logger(NsCommon::LogAssert);
    auto message = messageOf(Audio, "xy");
    auto sheet = viewOf(message);
    auto original = message->getPayload();
    setPropertyValue<std::shared_ptr<IByteBuffer>>(sheet, PropPayload, bufferOf({"other"}));
    EXPECT_EQ(message->getPayload(), original);
    EXPECT_EQ(logger->count(), 1u);

    // A property a message does not hold is dropped without being stored.
    setPropertyValue<std::string>(sheet, PropHost, "ignored");
    EXPECT_FALSE(hasProperty(sheet, PropHost));
}

TEST(RtmpMessage, ChunkSizeFromThePayload)
{
    // The chunk size is read big-endian from the first four payload bytes, so 00 00 10 00 gives
    // 0x1000 = 4096. An empty payload yields no PropChunkSize at all.
    auto message = messageOf(SetChunkSize, std::string("\x00\x00\x10\x00", 4));
    EXPECT_EQ(getPropertyValue<unsigned>(viewOf(message), PropChunkSize), 4096u);
    EXPECT_FALSE(hasProperty(viewOf(messageOf(SetChunkSize, "")), PropChunkSize));
}

TEST(RtmpMessage, CodecsAndSequenceHeaders)
{
    struct Case {
        uint8_t type;
        std::string payload;
        uint32_t codec;
        bool audioHeader;
        bool videoHeader;
    };
    // As the cases show, audio codecs follow the first byte's high four bits (0xA gives mp4a, 0x2
    // gives .mp3) and video codecs its low four (0x7 gives H264). A sequence header needs a second
    // byte of 0. For H264 it also needs five bytes, so a four-byte payload is no header. Other
    // message types, and an empty payload, give codec 0.
    const Case cases[] = {
        {Audio, std::string("\xAF\x00", 2), makeFourCC("mp4a"), true, false},
        {Audio, std::string("\xAF\x01", 2), makeFourCC("mp4a"), false, false},
        {Audio, std::string("\xAF", 1), makeFourCC("mp4a"), false, false},
        {Audio, "\x2F", makeFourCC(".mp3"), false, false},
        {Audio, "\x4F", makeFourCC("nmos"), false, false},
        {Audio, "\x6F", makeFourCC("nmos"), false, false},
        {Audio, "\xB2", makeFourCC("spex"), false, false},
        {Audio, "\x1F", 0, false, false},
        {Audio, "\xC2", 0, false, false},
        {Video, std::string("\x17\x00\x00\x00\x00", 5), makeFourCC("H264"), false, true},
        {Video, std::string("\x17\x00\x00\x00", 4), makeFourCC("H264"), false, false},
        {Video, std::string("\x17\x01\x00\x00\x00", 5), makeFourCC("H264"), false, false},
        {Video, "\x12", makeFourCC("H263"), false, false},
        {Video, "\x14", makeFourCC("VP6F"), false, false},
        {Video, "\x15", makeFourCC("VP6A"), false, false},
        {Video, "\x13", 0, false, false},
        {Amf0Data, "\x17", 0, false, false},
        {Video, "", 0, false, false},
    };
    for (const auto& c : cases) {
        auto message = messageOf(c.type, c.payload);
        EXPECT_EQ(getCodec(message), c.codec) << int(c.type) << " " << c.payload.size();
        EXPECT_EQ(message->isAudioSequenceHeader(), c.audioHeader);
        EXPECT_EQ(message->isVideoSequenceHeader(), c.videoHeader);
    }
    // makeFourCC packs the first character into the highest byte: 'H' is 0x48.
    EXPECT_EQ(makeFourCC("H264"), 0x48323634u);
}

TEST(RtmpMessage, CloneIsADeepCopyThatStartsAfresh)
{
    auto message = messageOf(Video, "frame", 99, 5);
    setPropertyValue<int>(viewOf(message), PropMessagePriority, 1);
    setPropertyValue<int>(viewOf(message), PropBytesChunked, 3);
    // The copy keeps the header fields and equal payload bytes in a new buffer. Bytes chunked goes
    // back to 0xFFFFFFFF and the priority to 0.
    auto copy = message->clone();
    EXPECT_EQ(copy->getType(), Video);
    EXPECT_EQ(copy->getTimestamp(), 99u);
    EXPECT_EQ(copy->getStreamId(), 5u);
    EXPECT_TRUE(copy->getPayload()->equals(message->getPayload()));
    EXPECT_NE(copy->getPayload(), message->getPayload());
    EXPECT_EQ(getPropertyValue<unsigned>(viewOf(copy), PropBytesChunked), 0xFFFFFFFFu);
    EXPECT_EQ(getPropertyValue<int>(viewOf(copy), PropMessagePriority), 0);

    // A null payload clones to a null payload.
    EXPECT_FALSE(messageOf(Audio, "")->clone()->getPayload());

    // A payload shorter than the declared length cannot be copied.
    auto shortPayload = messageOf(Video, "ab");
    // Declaring 10 bytes over a 2-byte payload makes clone throw.
    shortPayload->setLength(10);
    EXPECT_THROW(shortPayload->clone(), Exception);
}

TEST(RtmpMessage, AnswersItsThreeInterfaces)
{
    auto message = messageOf(Audio, "a");
    std::shared_ptr<IInterface> answer;
    // Only IMessage, IRtmpMessage and IPropertySheet are answered; IByteBuffer leaves the result
    // null.
    message->queryInterface(answer, IID_IMessage);
    EXPECT_TRUE(std::dynamic_pointer_cast<IMessage>(answer));
    message->queryInterface(answer, IID_IRtmpMessage);
    EXPECT_TRUE(std::dynamic_pointer_cast<IRtmpMessage>(answer));
    message->queryInterface(answer, IID_IPropertySheet);
    EXPECT_TRUE(std::dynamic_pointer_cast<IPropertySheet>(answer));
    message->queryInterface(answer, IID_IByteBuffer);
    EXPECT_FALSE(answer);
}
