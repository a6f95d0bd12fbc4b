/*
 * Checks the chunk reader RtmpInChunkifier by feeding it streams that writeStream produces or that
 * are built byte by byte, then comparing the messages it completes. readAll drives parse over one
 * buffer, and readPieces cuts one stream into several buffers fed to a single reader, so header
 * and payload state must carry across the cuts. The tests cover whole and split reads, extended
 * timestamps, long basic headers, empty messages, the length limit, a header that interrupts an
 * unfinished message, discarding, memory growth, and the budget and unfinished-stream cap.
 */
#include "CapturingLogger.h"
#include "ChunkTesting.h"
#include "RtmpInChunkifier.h"

#include "rtmp/Exception.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace NsTest;

namespace {

// The fixture only registers the RTMP protocols before each test, so the reader can build
// messages.
class ChunkReader : public ::testing::Test {
protected:
    void SetUp() override { registerRtmpProtocols(); }

    // Every message that `reader` completes from `buffer`, in order.
    static std::vector<MessageRecord> readAll(RtmpInChunkifier& reader, const std::shared_ptr<IByteBuffer>& buffer)
    {
        // The loop relies on parse moving offset forward on every call and returning a message
        // only when one completes; partial chunks stay inside the reader for the next buffer.
        std::vector<MessageRecord> records;
        unsigned offset = 0;
        while (offset < buffer->getSize()) {
            if (auto message = reader.parse(buffer, offset)) {
                records.push_back(recordOf(message));
            }
        }
        return records;
    }

    // Cuts must be ascending and no larger than the stream; with cuts {2, 5} on a 10-byte stream
    // the pieces are [0,2), [2,5) and [5,10), and with no cuts the whole stream is one buffer.
    static std::vector<MessageRecord> readPieces(const std::string& stream, const std::vector<size_t>& cuts)
    {
        RtmpInChunkifier reader;
        std::vector<MessageRecord> records;
        size_t from = 0;
        for (size_t cut : cuts) {
            auto piece = readAll(reader, chunkOf(stream.substr(from, cut - from)));
            records.insert(records.end(), piece.begin(), piece.end());
            from = cut;
        }
        auto rest = readAll(reader, chunkOf(stream.substr(from)));
        records.insert(records.end(), rest.begin(), rest.end());
        return records;
    }
};

// Byte i is (7*i + seed) & 0xFF, so seed 1 gives 1, 8, 15 and so on; different seeds keep payloads
// of equal length distinguishable.
std::string patterned(size_t size, int seed)
{
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed)) & 0xFF);
    }
    return text;
}

// Interleaved streams with long, empty, repeated and extended-timestamp messages.
std::vector<Outgoing> sampleTraffic()
{
    return {
        {makeMessage(Amf0Command, patterned(40, 1), 0, 0), 0, PriorityControl},
        {makeMessage(Video, patterned(300, 2), 100, 1), 1, PriorityVideo},
        {makeMessage(Audio, patterned(150, 3), 100, 1), 1, PriorityAudio},
        {makeMessage(Video, patterned(300, 4), 140, 1), 1, PriorityVideo},
        {makeMessage(Audio, patterned(150, 5), 120, 1), 1, PriorityAudio},
        {makeMessage(Audio, patterned(150, 6), 140, 1), 1, PriorityAudio},
        {makeMessage(Amf0Data, "", 150, 1), 1, PriorityData},
        {makeMessage(Video, patterned(260, 7), 0x1000000, 5), 5, PriorityVideo},
        {makeMessage(Video, patterned(260, 8), 0x1000040, 5), 5, PriorityVideo},
        {makeMessage(Video, patterned(20, 9), 0xFFFFFFF0u, 5), 5, PriorityVideo},
        {makeMessage(UserControl, patterned(6, 10), 0, 0), 0, PriorityControl},
    };
}

// The ordering uses stream id, type, timestamp and payload, so two lists with the same messages
// compare equal whatever order the writer chose.
std::vector<MessageRecord> sorted(std::vector<MessageRecord> records)
{
    std::sort(records.begin(), records.end(), [](const MessageRecord& a, const MessageRecord& b) {
        return std::tie(a.streamId, a.type, a.timestamp, a.payload) < std::tie(b.streamId, b.type, b.timestamp, b.payload);
    });
    return records;
}

} // namespace

// The writer may interleave messages by priority, so both sides are sorted and only the content is
// compared.
TEST_F(ChunkReader, WrittenTrafficReadsBackWhole)
{
    const auto traffic = sampleTraffic();
    std::vector<MessageRecord> expected;
    for (const auto& outgoing : traffic) {
        expected.push_back(recordOf(outgoing.message));
    }
    const std::string stream = writeStream(traffic);
    EXPECT_EQ(sorted(readPieces(stream, {})), sorted(expected));
}

// Here the unsorted lists must match, so every cut point, and a cut after every byte, must also
// keep the order of the whole read.
TEST_F(ChunkReader, EverySplitGivesTheSameMessages)
{
    const std::string stream = writeStream(sampleTraffic());
    const auto whole = readPieces(stream, {});
    ASSERT_EQ(whole.size(), sampleTraffic().size());
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        ASSERT_EQ(readPieces(stream, {cut}), whole) << "cut at " << cut;
    }
    std::vector<size_t> everyByte;
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        everyByte.push_back(cut);
    }
    EXPECT_EQ(readPieces(stream, everyByte), whole);
}

// Three-byte blocks appended to one buffer put headers and payloads across the buffer's internal
// block boundaries, within a single parse pass.
TEST_F(ChunkReader, BufferOfManySmallChunksReadsLikeOne)
{
    const std::string stream = writeStream(sampleTraffic());
    auto buffer = IByteBuffer::Create(0, nullptr);
    for (size_t from = 0; from < stream.size(); from += 3) {
        const std::string piece = stream.substr(from, 3);
        char* block = static_cast<char*>(std::malloc(piece.size()));
        std::memcpy(block, piece.data(), piece.size());
        buffer->appendChunk(block, static_cast<unsigned>(piece.size()));
    }
    RtmpInChunkifier reader;
    EXPECT_EQ(readAll(reader, buffer), readPieces(stream, {}));
}

// The first message gets 0x1000000 from its extended field; the second, opened by a format 3
// chunk, adds that stored delta again, giving 0x1000000 + 0x1000000 = 0x2000000.
TEST_F(ChunkReader, ExtendedTimestampsOnEveryChunkOfTheMessage)
{
    const std::string payload = patterned(200, 3);
    const std::string extended = bytesOf({0x01, 0x00, 0x00, 0x00});
    std::string stream = bytesOf({0x04, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xC8, 0x09, 0x01, 0x00, 0x00, 0x00}) +
                         extended + payload.substr(0, 128) + bytesOf({0xC4}) + extended + payload.substr(128);
    // A new message opened by a format 3 chunk adds the stored extended delta once more.
    stream += bytesOf({0xC4}) + extended + payload.substr(0, 128) + bytesOf({0xC4}) + extended + payload.substr(128);
    const auto records = readPieces(stream, {});
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].timestamp, 0x1000000u);
    EXPECT_EQ(records[0].payload, payload);
    EXPECT_EQ(records[1].timestamp, 0x2000000u);
}

// Non-zero message lengths in the contexts for chunk streams 264 and 65599 show that each long
// header was stored under its full id.
TEST_F(ChunkReader, LongBasicHeadersAndStreamIds)
{
    const std::string twoByte = bytesOf({0x00, 0xC8, 0, 0, 1, 0, 0, 2, 0x14, 0xC8, 0, 0, 0}) + "ab";
    const std::string threeByte = bytesOf({0x01, 0xFF, 0xFF, 0, 0, 2, 0, 0, 1, 0x12, 0, 0, 0, 0}) + "c";
    RtmpInChunkifier reader;
    auto records = readAll(reader, chunkOf(twoByte + threeByte));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].streamId, 200u);
    EXPECT_EQ(records[0].payload, "ab");
    EXPECT_EQ(records[1].timestamp, 2u);
    EXPECT_NE(reader.getChunkContext(264).getMessageLength(), 0u);
    EXPECT_NE(reader.getChunkContext(65599).getMessageLength(), 0u);
}

// A zero-length message completes on its header alone, so it arrives without a payload.
TEST_F(ChunkReader, ZeroLengthMessageHasNoPayloadAndIsDeliveredAtOnce)
{
    RtmpInChunkifier reader;
    auto records = readAll(reader, chunkOf(formatZeroHeader(3, 7, 0, Amf0Data, 1)));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FALSE(records[0].hasPayload);
    EXPECT_EQ(records[0].timestamp, 7u);
}

// Length 0xA00000 is accepted, and the message stays unfinished after one byte; 0xA00001 throws
// code 17, keeps no bytes and logs exactly one error.
TEST_F(ChunkReader, LengthLimitIsInclusive)
{
    RtmpInChunkifier reader;
    EXPECT_TRUE(readAll(reader, chunkOf(formatZeroHeader(3, 0, 0xA00000, Video, 1) + "x")).empty());
    EXPECT_EQ(reader.getUnfinishedCount(), 1u);
    RtmpInChunkifier refusing;
    NsTest::ScopedLogger logger(NsCommon::LogError);
    try {
        readAll(refusing, chunkOf(formatZeroHeader(3, 0, 0xA00001, Video, 1)));
        FAIL() << "accepted a message above the limit";
    } catch (const Exception& error) {
        EXPECT_EQ(error.getCode(), 17);
    }
    EXPECT_EQ(refusing.getHeldBytes(), 0u);
    EXPECT_EQ(logger->count(), 1u);
}

// For cases whose expected record has no payload, only "nothing delivered" is checked, and the
// rest of that record is never compared.
TEST_F(ChunkReader, NewHeaderDropsTheUnfinishedMessage)
{
    struct Case {
        const char* name;
        std::string restart; // a header that arrives after 128 of 300 bytes on chunk stream 3
        MessageRecord expected;
    };
    // 128 of a 300-byte message on chunk stream 3, so each restart interrupts it; every case must
    // log one line naming those counts.
    const std::string start = formatZeroHeader(3, 10, 300, Video, 1) + patterned(128, 1);
    const Case cases[] = {
        {"format 0, shorter", formatZeroHeader(3, 20, 5, Audio, 1) + "hello", {Audio, 1, 20, "hello", true}},
        {"format 1, longer", bytesOf({0x43, 0, 0, 5, 0, 1, 0x90, 0x09}) + patterned(128, 2),
         {Video, 1, 15, patterned(400, 2).substr(0, 0), false}},
        {"format 2, same length", bytesOf({0x83, 0, 0, 1}) + patterned(128, 3) + bytesOf({0xC3}) +
                                      patterned(128, 3) + bytesOf({0xC3}) + patterned(44, 3),
         {Video, 1, 11, patterned(128, 3) + patterned(128, 3) + patterned(44, 3), true}},
    };
    for (const auto& c : cases) {
        NsTest::ScopedLogger logger(NsCommon::LogAssert);
        RtmpInChunkifier reader;
        auto records = readAll(reader, chunkOf(start + c.restart));
        if (c.expected.hasPayload) {
            ASSERT_EQ(records.size(), 1u) << c.name;
            EXPECT_EQ(records[0], c.expected) << c.name;
            EXPECT_EQ(reader.getUnfinishedCount(), 0u) << c.name;
        } else {
            EXPECT_TRUE(records.empty()) << c.name;
            EXPECT_EQ(reader.getUnfinishedCount(), 1u) << c.name;
            // The longer format 1 message replaced the old one, so the 128 bytes counted belong to
            // the new message.
            EXPECT_EQ(reader.getChunkContext(3).m_bytesReceived, 128u) << c.name;
        }
        ASSERT_EQ(logger->count(), 1u) << c.name;
        EXPECT_NE(logger->records()[0].text.find("after 128 of 300 bytes"), std::string::npos) << c.name;
    }
}

// Discarding stream 3 frees its held bytes, while discarding unknown stream 9 changes nothing;
// later format 3 chunks still reuse the stored header.
TEST_F(ChunkReader, AbortedMessageIsDiscardedAndTheStreamGoesOn)
{
    RtmpInChunkifier reader;
    EXPECT_TRUE(readAll(reader, chunkOf(formatZeroHeader(3, 10, 300, Video, 1) + patterned(128, 1))).empty());
    EXPECT_GT(reader.getHeldBytes(), 0u);
    reader.discardMessage(3);
    reader.discardMessage(9); // unknown chunk stream: nothing
    EXPECT_EQ(reader.getHeldBytes(), 0u);
    EXPECT_EQ(reader.getUnfinishedCount(), 0u);
    auto records = readAll(reader, chunkOf(bytesOf({0xC3}) + patterned(128, 2) + bytesOf({0xC3}) +
                                           patterned(128, 2) + bytesOf({0xC3}) + patterned(44, 2)));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].payload.size(), 300u);
    EXPECT_EQ(records[0].timestamp, 20u); // a new message opened by format 3 adds the stored field again
}

// The first 4096-byte chunk of a 1 MiB message must keep at most 64 KiB held, so the reader does
// not reserve the full length up front.
TEST_F(ChunkReader, MemoryGrowsWithTheBytesReceived)
{
    RtmpInChunkifier reader;
    reader.setChunkSize(4096);
    const unsigned length = 1024 * 1024;
    readAll(reader, chunkOf(formatZeroHeader(3, 0, length, Video, 1) + patterned(4096, 1)));
    EXPECT_LE(reader.getHeldBytes(), 64u * 1024u);
    std::string rest;
    // The loop adds 255 chunks, which with the first makes 256 * 4096 = 1 MiB, exactly the
    // declared length.
    for (unsigned sent = 4096; sent < length; sent += 4096) {
        rest += bytesOf({0xC3}) + patterned(4096, 1);
    }
    auto records = readAll(reader, chunkOf(rest));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].payload.size(), length);
    EXPECT_EQ(reader.getHeldBytes(), 0u);
}

// Both refusals throw, and each logs one error, which makes two in all.
TEST_F(ChunkReader, BudgetAndUnfinishedStreamCapAreEnforced)
{
    NsTest::ScopedLogger logger(NsCommon::LogError);
    // A budget of 1000 held bytes and at most 3 unfinished chunk streams.
    RtmpInChunkifier small(1000, 3);
    // Each message gets one whole chunk of its 600 bytes: unfinished, with the chunk framing intact.
    readAll(small, chunkOf(formatZeroHeader(3, 0, 600, Video, 1) + patterned(128, 1)));
    EXPECT_EQ(small.getHeldBytes(), 600u);
    // A second 600-byte message would bring the held bytes to 1200, above the 1000 budget, so it
    // is refused on its header.
    EXPECT_THROW(readAll(small, chunkOf(formatZeroHeader(4, 0, 600, Video, 1) + "x")), Exception);

    RtmpInChunkifier capped(1u << 20, 3);
    std::string halfOpen;
    for (unsigned id = 3; id < 6; ++id) {
        halfOpen += formatZeroHeader(id, 0, 200, Video, 1) + patterned(128, 1);
    }
    readAll(capped, chunkOf(halfOpen));
    EXPECT_EQ(capped.getUnfinishedCount(), 3u);
    // Streams 3, 4 and 5 already fill the cap of 3, so a fourth unfinished stream on 6 is refused.
    EXPECT_THROW(readAll(capped, chunkOf(formatZeroHeader(6, 0, 200, Video, 1))), Exception);
    EXPECT_EQ(logger->count(), 2u);
}
