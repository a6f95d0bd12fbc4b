/*
 * Tests basic header coding and the outgoing chunk writer: which header format each message gets,
 * how payloads are cut at the chunk size, when the writer raises the chunk size for audio,
 * extended timestamps, chunk stream id allocation, refused messages and pending discards. The
 * helpers call nextChunk repeatedly, and each call advances the message's PropBytesChunked until
 * it reaches the message length. A fresh writer starts at chunk size 128 and gives out chunk
 * stream ids from 3 upwards, so the expected bytes below begin with 0x03 or with a header format
 * in the top two bits over 3.
 */
#include "CapturingLogger.h"
#include "ChunkTesting.h"
#include "EventTesting.h"
#include "RtmpChunkHeader.h"
#include "RtmpOutChunkifier.h"

#include "rtmp/Exception.h"

#include <gtest/gtest.h>

using NsTest::makeMessage;
using NsTest::textOf;

namespace {

std::string bytes(std::initializer_list<int> values)
{
    return NsTest::bytesOf(values);
}

// One nextChunk result, together with the two values it reports through its out parameters.
struct WrittenChunk {
    std::string bytes;
    bool controlDone = false;
    unsigned newChunkSize = 0;
};

// Every chunk of `message`, as the writer cuts it.
std::vector<WrittenChunk> writeAll(RtmpOutChunkifier& writer, const std::shared_ptr<IRtmpMessage>& message,
                                   int priority = PriorityVideo)
{
    // The writer chooses a chunk stream by message stream id and priority, so the priority has to
    // be set before the first chunk is written.
    setPropertyValue<int>(message, PropMessagePriority, priority);
    std::vector<WrittenChunk> chunks;
    // The refused-message test shows that PropBytesChunked also jumps to the length when no chunk
    // is written, so this loop ends in that case too.
    while (getPropertyValue<unsigned>(message, PropBytesChunked) != message->getLength()) {
        WrittenChunk chunk;
        chunk.bytes = textOf(writer.nextChunk(message, chunk.controlDone, chunk.newChunkSize));
        chunks.push_back(chunk);
    }
    return chunks;
}

std::string writeOne(RtmpOutChunkifier& writer, const std::shared_ptr<IRtmpMessage>& message)
{
    auto chunks = writeAll(writer, message);
    EXPECT_EQ(chunks.size(), 1u);
    return chunks.empty() ? "" : chunks.front().bytes;
}

} // namespace

TEST(ChunkBasicHeader, FormsByChunkStreamId)
{
    struct Case {
        int32_t id;
        std::string encoded;
    };
    const Case cases[] = {
        {2, bytes({0x02})},
        {63, bytes({0x3F})},
        {64, bytes({0x00, 0x00})},
        {319, bytes({0x00, 0xFF})},
        {320, bytes({0x01, 0x00, 0x01})},
        {65599, bytes({0x01, 0xFF, 0xFF})},
    };
    for (const auto& c : cases) {
        // Ids 2 to 63 take one byte, 64 to 319 take two bytes holding id - 64, and larger ids take
        // three bytes: a marker of 1, then id - 64 low byte first. For example, 320 gives 256,
        // written as 01 00 01.
        const ChunkBasicHeader header = encodeBasicHeader(c.id);
        const std::string encoded(reinterpret_cast<const char*>(header.bytes.data()), header.size);
        EXPECT_EQ(encoded, c.encoded) << c.id;
        std::array<uint8_t, 3> received{};
        std::copy(c.encoded.begin(), c.encoded.end(), received.begin());
        // A reader learns from the first byte alone how many more bytes the basic header has.
        EXPECT_EQ(basicHeaderExtraBytes(received[0]) + 1, header.size) << c.id;
        EXPECT_EQ(decodeChunkStreamId(received), c.id);
    }
    // In the two-byte form the second byte is id - 64, so 0xC8 gives 200 + 64 = 264 and the third
    // byte is ignored.
    EXPECT_EQ(decodeChunkStreamId({0x00, 0xC8, 0x00}), 264);
}

TEST(ChunkWriter, HeaderFormatsFollowTimestampLengthAndType)
{
    RtmpOutChunkifier writer;
    const std::string ten(10, 'v');
    const std::string twelve(12, 'w');
    // First message of a chunk stream: format 0 with the absolute timestamp.
    EXPECT_EQ(writeOne(writer, makeMessage(Video, ten, 100, 1)),
              bytes({0x03, 0x00, 0x00, 0x64, 0x00, 0x00, 0x0A, 0x09, 0x01, 0x00, 0x00, 0x00}) + ten);
    // Same length and type, new delta: format 2 with the delta.
    EXPECT_EQ(writeOne(writer, makeMessage(Video, ten, 140, 1)), bytes({0x83, 0x00, 0x00, 0x28}) + ten);
    // Same delta again: format 3.
    EXPECT_EQ(writeOne(writer, makeMessage(Video, ten, 180, 1)), bytes({0xC3}) + ten);
    // Another length: format 1.
    EXPECT_EQ(writeOne(writer, makeMessage(Video, twelve, 220, 1)),
              bytes({0x43, 0x00, 0x00, 0x28, 0x00, 0x00, 0x0C, 0x09}) + twelve);
    // Another type: format 1 as well.
    EXPECT_EQ(writeOne(writer, makeMessage(Amf0Data, twelve, 260, 1)),
              bytes({0x43, 0x00, 0x00, 0x28, 0x00, 0x00, 0x0C, 0x12}) + twelve);
    // A timestamp going back: format 0.
    EXPECT_EQ(writeOne(writer, makeMessage(Amf0Data, twelve, 100, 1)),
              bytes({0x03, 0x00, 0x00, 0x64, 0x00, 0x00, 0x0C, 0x12, 0x01, 0x00, 0x00, 0x00}) + twelve);
}

TEST(ChunkWriter, FormatThreeOnlyRepeatsADeltaThatAHeaderCarried)
{
    // Runs of messages on one chunk stream, as a browser publishes them: the header format of
    // each message. Right after a format 0 header the field holds an absolute timestamp, so the
    // next message carries its delta in a format 2 header even when the two are equal.
    struct Case {
        const char* name;
        std::vector<std::pair<unsigned, unsigned>> messages; // (timestamp, length)
        std::vector<int> formats;
    };
    const Case cases[] = {
        {"steady step from 100", {{100, 10}, {140, 10}, {180, 10}, {220, 10}}, {0, 2, 3, 3}},
        {"delta equal to the first timestamp", {{50, 10}, {100, 10}, {150, 10}}, {0, 2, 3}},
        {"equal frames every 40 ms", {{40, 10}, {80, 10}, {120, 10}, {160, 10}, {200, 10}}, {0, 2, 3, 3, 3}},
        {"audio after headers at 0", {{0, 10}, {0, 10}, {23, 10}, {46, 10}, {69, 10}}, {0, 0, 0, 2, 3}},
        {"video after headers at 0", {{0, 10}, {0, 10}, {40, 10}, {80, 10}, {120, 10}}, {0, 0, 0, 2, 3}},
        {"format 1 carries the delta", {{100, 10}, {140, 12}, {180, 12}, {220, 12}}, {0, 1, 3, 3}},
        {"step changes", {{100, 10}, {140, 10}, {180, 10}, {200, 10}, {220, 10}}, {0, 2, 3, 2, 3}},
        {"going back starts over", {{100, 10}, {140, 10}, {120, 10}, {160, 10}, {200, 10}}, {0, 2, 0, 2, 3}},
        {"extended timestamps", {{0x1000000, 10}, {0x1000028, 10}, {0x1000050, 10}}, {0, 2, 3}},
        {"extended deltas", {{1, 10}, {0x1000001, 10}, {0x2000001, 10}, {0x3000001, 10}}, {0, 2, 3, 3}},
    };
    for (const auto& c : cases) {
        RtmpOutChunkifier writer;
        std::vector<int> formats;
        for (const auto& [timestamp, length] : c.messages) {
            const std::string chunk = writeOne(writer, makeMessage(Video, std::string(length, 'v'), timestamp, 1));
            // The format is the top two bits of the first byte; -1 records a message for which no
            // chunk was written.
            formats.push_back(chunk.empty() ? -1 : static_cast<unsigned char>(chunk[0]) >> 6);
        }
        EXPECT_EQ(formats, c.formats) << c.name;
    }
    // The format 2 header of such a run carries the delta itself.
    RtmpOutChunkifier writer;
    writeOne(writer, makeMessage(Video, "abc", 50, 7));
    // The delta 50 equals the first timestamp, yet it still needs a format 2 header, because the
    // previous header carried an absolute value.
    EXPECT_EQ(writeOne(writer, makeMessage(Video, "abc", 100, 7)), bytes({0x83, 0x00, 0x00, 0x32}) + "abc");
    EXPECT_EQ(writeOne(writer, makeMessage(Video, "abc", 150, 7)), bytes({0xC3}) + "abc");
}

TEST(ChunkWriter, TimestampZeroAlwaysGivesFormatZero)
{
    RtmpOutChunkifier writer;
    // Type 0x14 on message stream 0 at timestamp 0: both messages get the full 12-byte format 0
    // header.
    const std::string header = bytes({0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x14, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(writeOne(writer, makeMessage(Amf0Command, "ab", 0, 0)), header + "ab");
    EXPECT_EQ(writeOne(writer, makeMessage(Amf0Command, "ab", 0, 0)), header + "ab");
}

TEST(ChunkWriter, MessageLongerThanTheChunkSizeIsCutWithFormatThreeContinuations)
{
    RtmpOutChunkifier writer;
    std::string payload;
    for (int i = 0; i < 300; ++i) {
        payload.push_back(static_cast<char>(i));
    }
    auto message = makeMessage(Video, payload, 10, 1);
    setPropertyValue<int>(message, PropMessagePriority, PriorityVideo);
    std::vector<unsigned> chunkedAfter;
    std::vector<std::string> chunks;
    for (int i = 0; i < 3; ++i) {
        bool controlDone = false;
        unsigned newChunkSize = 0;
        chunks.push_back(textOf(writer.nextChunk(message, controlDone, newChunkSize)));
        chunkedAfter.push_back(getPropertyValue<unsigned>(message, PropBytesChunked));
    }
    // 300 bytes at chunk size 128 are cut into 128, 128 and 44.
    EXPECT_EQ(chunkedAfter, (std::vector<unsigned>{128, 256, 300}));
    ASSERT_EQ(chunks[0].size(), 12u + 128u);
    EXPECT_EQ(chunks[0].substr(12), payload.substr(0, 128));
    EXPECT_EQ(chunks[1], bytes({0xC3}) + payload.substr(128, 128));
    EXPECT_EQ(chunks[2], bytes({0xC3}) + payload.substr(256));
}

TEST(ChunkWriter, AudioThatDoesNotFitGetsLargerChunksBetweenMessages)
{
    RtmpOutChunkifier writer;
    auto sizes = [](const std::vector<WrittenChunk>& chunks) {
        std::vector<unsigned> changed;
        for (const auto& chunk : chunks) {
            changed.push_back(chunk.newChunkSize);
        }
        return changed;
    };
    // SetChunkSize on chunk stream 2, with length 4, type 1, stream 0 and the payload 300
    // (0x012C).
    const std::string setChunkSize300 = bytes({0x02, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0, 0, 0, 0, 0x01, 0x2C});
    // The change goes in front of the audio's first chunk, which already has the new size.
    const auto audio = writeAll(writer, makeMessage(Audio, std::string(300, 'a'), 1, 1), PriorityAudio);
    ASSERT_EQ(sizes(audio), (std::vector<unsigned>{300}));
    EXPECT_EQ(audio[0].bytes.substr(0, setChunkSize300.size()), setChunkSize300);
    // One buffer holds the 16-byte control message, a 12-byte header and all 300 audio bytes,
    // since the new size already applies.
    EXPECT_EQ(audio[0].bytes.size(), setChunkSize300.size() + 12u + 300u);
    EXPECT_EQ(writer.getChunkSize(), 300u);

    // A half written message keeps its chunk size: no change while it is unfinished.
    auto video = makeMessage(Video, std::string(700, 'v'), 1, 1);
    setPropertyValue<int>(video, PropMessagePriority, PriorityVideo);
    bool controlDone = false;
    unsigned changed = 0;
    // Only the first 300 of the 700 video bytes are written here, leaving the video half written.
    writer.nextChunk(video, controlDone, changed);
    // At the unchanged size of 300, the 2000 audio bytes take seven chunks (six of 300 and one of
    // 200), and none of them announces a change.
    EXPECT_EQ(sizes(writeAll(writer, makeMessage(Audio, std::string(2000, 'a'), 2, 1), PriorityAudio)),
              (std::vector<unsigned>(7, 0)));
    EXPECT_EQ(writer.getChunkSize(), 300u);
    while (getPropertyValue<unsigned>(video, PropBytesChunked) != 700u) {
        writer.nextChunk(video, controlDone, changed);
    }
    EXPECT_EQ(changed, 0u);
    // Once nothing is half written, the next long audio message brings the change.
    EXPECT_EQ(sizes(writeAll(writer, makeMessage(Audio, std::string(2000, 'a'), 3, 1), PriorityAudio)),
              (std::vector<unsigned>{1024, 0}));
    // Video never brings a change: 3000 bytes at 1024 take three chunks.
    EXPECT_EQ(sizes(writeAll(writer, makeMessage(Video, std::string(3000, 'v'), 4, 1))),
              (std::vector<unsigned>{0, 0, 0}));
    // 5000 audio bytes take five chunks at 1024 (4096 + 904), with no further change.
    EXPECT_EQ(sizes(writeAll(writer, makeMessage(Audio, std::string(5000, 'a'), 5, 1), PriorityAudio)),
              (std::vector<unsigned>(5, 0)));
}

TEST(ChunkWriter, ExtendedTimestampIsRepeatedOnEveryChunk)
{
    RtmpOutChunkifier writer;
    const std::string payload(200, 'x');
    auto chunks = writeAll(writer, makeMessage(Video, payload, 0x1000000, 1));
    ASSERT_EQ(chunks.size(), 2u);
    const std::string extended = bytes({0x01, 0x00, 0x00, 0x00});
    // 0x1000000 does not fit in three bytes, so the field holds FF FF FF and the four-byte value
    // follows; the length 0xC8 is 200.
    EXPECT_EQ(chunks[0].bytes,
              bytes({0x03, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xC8, 0x09, 0x01, 0x00, 0x00, 0x00}) + extended +
                  payload.substr(0, 128));
    // The continuation repeats the four extended bytes after its one-byte header.
    EXPECT_EQ(chunks[1].bytes, bytes({0xC3}) + extended + payload.substr(128));
    // The next message's delta is small again: format 2 without extended bytes.
    EXPECT_EQ(writeAll(writer, makeMessage(Video, std::string(200, 'y'), 0x1000010, 1))[0].bytes.substr(0, 4),
              bytes({0x83, 0x00, 0x00, 0x10}));
}

TEST(ChunkWriter, ControlMessagesUseChunkStreamTwoAndReportCompletion)
{
    RtmpOutChunkifier writer;
    auto chunks = writeAll(writer, makeMessage(SetChunkSize, bytes({0x00, 0x00, 0x10, 0x00})), PriorityControl);
    ASSERT_EQ(chunks.size(), 1u);
    // Chunk stream 2 is used for SetChunkSize, and only such a message reports controlDone; an
    // Amf0Command at control priority still goes to chunk stream 3.
    EXPECT_EQ(chunks[0].bytes.substr(0, 1), bytes({0x02}));
    EXPECT_TRUE(chunks[0].controlDone);
    auto data = writeAll(writer, makeMessage(Amf0Command, "x"), PriorityControl);
    EXPECT_EQ(data[0].bytes.substr(0, 1), bytes({0x03}));
    EXPECT_FALSE(data[0].controlDone);
}

TEST(ChunkWriter, EachStreamAndPriorityGetsTheLowestFreeChunkStream)
{
    RtmpOutChunkifier writer;
    EXPECT_EQ(writer.getChunkContext(1, PriorityAudio).chunkStreamId(), 3);
    EXPECT_EQ(writer.getChunkContext(1, PriorityVideo).chunkStreamId(), 4);
    EXPECT_EQ(writer.getChunkContext(0, PriorityControl).chunkStreamId(), 5);
    EXPECT_EQ(writer.getChunkContext(1, PriorityAudio).chunkStreamId(), 3);
    writer.removeChunkContext(1, PriorityVideo);
    // Removing the context frees id 4, and allocation hands out the lowest free id.
    EXPECT_EQ(writer.allocateChunkStreamId(), 4);
}

TEST(ChunkWriter, MessageWithoutItsPayloadIsDroppedNotChunked)
{
    NsTest::ScopedLogger logger(NsCommon::LogAssert);
    RtmpOutChunkifier writer;
    auto withoutPayload = IRtmpMessage::Create(NsTest::messageSheet(Video, nullptr, 50, 5, 1));
    auto shortPayload = makeMessage(Video, "abc", 5, 1);
    shortPayload->setLength(50);
    // Neither message can supply its declared 50 bytes: one has no payload and the other has only
    // 3 bytes.
    for (const auto& message : {withoutPayload, shortPayload}) {
        bool controlDone = false;
        unsigned newChunkSize = 0;
        EXPECT_EQ(writer.nextChunk(message, controlDone, newChunkSize), nullptr);
        // Setting PropBytesChunked to the full length lets the scheduler drop the message, even
        // though no chunk was written.
        EXPECT_EQ(getPropertyValue<unsigned>(message, PropBytesChunked), 50u); // its queue lets it go
    }
    size_t refusals = 0;
    for (const auto& record : logger->records()) {
        refusals += record.text.find("declares 50 bytes but carries") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(refusals, 2u);
    // The refused messages left the chunk stream's header state alone.
    EXPECT_EQ(writeOne(writer, makeMessage(Video, "ok", 5, 1)).substr(0, 1), bytes({0x03}));
}

TEST(ChunkWriter, PendingDiscardsDropLowPriorityChunkStreamsOnce)
{
    auto owner = std::make_shared<NsTest::RecordingObserver>();
    RtmpOutChunkifier writer;
    writer.setOwner(owner.get());
    for (int priority : {PriorityVideo, PriorityData, PriorityAudio, PriorityControl}) {
        // This assigns chunk streams 3, 4, 5 and 6 to stream 1 at video, data, audio and control
        // priority, and 7 to stream 2 at video priority.
        writer.getChunkContext(1, priority);
    }
    writer.getChunkContext(2, PriorityVideo);
    writer.addPendingDiscard(1);
    // The owner receives one AbortChunkStream for each of stream 1's video, data and audio chunk
    // streams (3, 4 and 5), and those contexts are dropped.
    writer.discardPendingStreams();
    auto calls = owner->calls();
    ASSERT_EQ(calls.size(), 3u);
    std::vector<unsigned> dropped;
    for (const auto& call : calls) {
        EXPECT_EQ(call.id, AbortChunkStream);
        dropped.push_back(getPropertyValue<unsigned>(call.properties, PropAbortChunkStreamId));
    }
    EXPECT_EQ(dropped, (std::vector<unsigned>{3, 4, 5}));
    // (1, 1000) and stream 2 stay; a later message of stream 1 opens a chunk stream that stays.
    EXPECT_EQ(writer.getChunkContext(1, PriorityControl).chunkStreamId(), 6);
    // Video for stream 1 now gets a new context on the lowest free id, 3.
    EXPECT_EQ(writer.getChunkContext(1, PriorityVideo).chunkStreamId(), 3);
    writer.discardPendingStreams();
    // The pending list was emptied by the first call, so a second call sends no aborts.
    EXPECT_EQ(owner->calls().size(), 3u);
}
