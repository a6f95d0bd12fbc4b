/*
 * Tests the chunk layer as it sits in a connection, feeding bytes in through a fake transport and
 * draining what it writes. A fixture wires the layer to a scheduler as its pump, to a recording
 * sink that reacts to SetChunkSize and Abort, and to an observer of its events. Each test then
 * checks which payloads reached the sink, the chunk sizes the reader and writer hold, the events
 * raised and the error log lines. Wiring must happen through build so that the sink callback, the
 * transport and the observer all point at the same layer.
 */
#include "CapturingLogger.h"
#include "ChunkTesting.h"
#include "EventTesting.h"

#include "rtmp/Exception.h"

#include <gtest/gtest.h>

using namespace NsTest;

namespace {

// Encodes the value as four big-endian bytes, the form of a chunk-size, abort or acknowledgement
// payload; 4096 gives 00 00 10 00 and 300 gives 00 00 01 2C.
std::string chunkSizePayload(unsigned size)
{
    return bytesOf({static_cast<int>(size >> 24), static_cast<int>((size >> 16) & 0xFF),
                    static_cast<int>((size >> 8) & 0xFF), static_cast<int>(size & 0xFF)});
}

// A chunk layer wired as in a connection: the scheduler as pump, a sink that acts on received
// SetChunkSize and Abort messages the way the control-message layer does, and an observer of
// every event of the layer.
class ChunkLayer : public ::testing::Test {
protected:
    void SetUp() override
    {
        registerRtmpProtocols();
        build(makeRtmpChunkifier());
    }

    // Sets sink and pump before the transport is made around the layer, so bytes received from
    // then on always have somewhere to go; HostileInputClosesTheConnection calls this again with
    // fresh members for each case.
    void build(std::shared_ptr<RtmpChunkifier> layer)
    {
        chunkifier = std::move(layer);
        chunkifier->setMessageSink(sink);
        chunkifier->setMessagePump(std::dynamic_pointer_cast<IMessagePump>(scheduler));
        subscribeEvent(chunkifier, events, "", AllEvents);
        // The lambda reads the chunkifier member each time it runs rather than capturing the
        // pointer, so after a rebuild it acts on the new layer.
        sink->onMessage = [this](const std::shared_ptr<IMessage>& message) { actAsControlLayer(*chunkifier, message); };
        transport = std::make_unique<FakeTransport>(chunkifier);
    }

    // Returns the ids of all observed events in the order they were raised.
    std::vector<EEventId> eventIds()
    {
        std::vector<EEventId> ids;
        for (const auto& call : events->calls()) {
            ids.push_back(call.id);
        }
        return ids;
    }

    std::shared_ptr<IMessageScheduler> scheduler = createRtmpScheduler();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<RecordingObserver> events = std::make_shared<RecordingObserver>();
    std::shared_ptr<RtmpChunkifier> chunkifier;
    std::unique_ptr<FakeTransport> transport;
};

} // namespace

TEST_F(ChunkLayer, OneBufferDeliversTheEndOfOneMessageAndTwoWholeOnes)
{
    // Only the first 100 bytes of this 200-byte message arrive first, which cannot complete it, so
    // the sink must still be empty before the rest arrives together with two whole messages.
    const std::string first = writeStream({{makeMessage(Video, std::string(200, 'a'), 5, 1), 1, PriorityVideo}});
    const std::string more = writeStream({{makeMessage(Amf0Command, "bc", 0, 0), 0, PriorityControl},
                                          {makeMessage(Amf0Data, "d", 0, 1), 1, PriorityData}});
    transport->receive(first.substr(0, 100));
    EXPECT_TRUE(sink->messages.empty());
    transport->receive(first.substr(100) + more);
    ASSERT_EQ(sink->messages.size(), 3u);
    EXPECT_EQ(sink->messages[0].payload, std::string(200, 'a'));
    EXPECT_EQ(sink->messages[1].payload, "bc");
    EXPECT_EQ(sink->messages[2].payload, "d");
}

TEST_F(ChunkLayer, SetChunkSizeAppliesFromTheNextChunkOfTheSameBuffer)
{
    const std::string big(3000, 'z');
    // The video is written with chunks of 4096 bytes in the same buffer as the SetChunkSize; if
    // the reader kept its old size while parsing that buffer, the 3000-byte payload would be split
    // wrongly and would not match.
    const std::string stream =
        writeStream({{makeMessage(SetChunkSize, chunkSizePayload(4096)), 0, PriorityControl}}) +
        writeStream({{makeMessage(Video, big, 9, 1), 1, PriorityVideo}}, 4096);
    transport->receive(stream);
    ASSERT_EQ(sink->messages.size(), 2u);
    EXPECT_EQ(sink->messages[1].payload, big);
    EXPECT_EQ(chunkifier->reader()->getChunkSize(), 4096u);
}

TEST_F(ChunkLayer, OutgoingChunkSizeChangesRightBeforeTheAudioThatNeedsIt)
{
    // Nothing is written before this drain, so the 300-byte audio is the only message and the test
    // checks that a SetChunkSize carrying 300 is sent ahead of it.
    scheduler->schedule(makeMessage(Audio, std::string(300, 'a'), 1, 1), 1, PriorityAudio);
    std::vector<std::string> chunks;
    transport->drain(&chunks);
    ASSERT_EQ(chunks.size(), 1u);
    const std::string setChunkSize = bytesOf({0x02, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0, 0}) + chunkSizePayload(300);
    EXPECT_EQ(chunks[0].substr(0, setChunkSize.size()), setChunkSize);
    EXPECT_EQ(chunks[0].size(), setChunkSize.size() + 12u + 300u); // the whole audio in one chunk
    EXPECT_EQ(chunkifier->writer()->getChunkSize(), 300u);
    // Changing the outgoing chunk size raises no event of the layer.
    EXPECT_TRUE(eventIds().empty());
}

TEST_F(ChunkLayer, AckSentFiresOnceForAWrittenAcknowledgement)
{
    // The WindowAcknowledgementSize goes out as well but must not count; only the Acknowledgement
    // raises AckSent, exactly once.
    scheduler->schedule(makeMessage(WindowAcknowledgementSize, chunkSizePayload(5000000)), 0, PriorityControl);
    scheduler->schedule(makeMessage(Acknowledgement, chunkSizePayload(1234)), 0, PriorityControl);
    transport->drain();
    EXPECT_EQ(eventIds(), (std::vector<EEventId>{AckSent}));
}

// An AbortChunkStream event is turned into a SendAbortMessage event that carries the same chunk
// stream id, here 5.
TEST_F(ChunkLayer, AbortChunkStreamBecomesSendAbortMessage)
{
    auto sheet = createPropertySheet();
    setPropertyValue<unsigned>(sheet, PropAbortChunkStreamId, 5u);
    chunkifier->OnEvent(AbortChunkStream, "", sheet);
    ASSERT_EQ(eventIds(), (std::vector<EEventId>{SendAbortMessage}));
    EXPECT_EQ(getPropertyValue<unsigned>(events->calls()[0].properties, PropAbortChunkStreamId), 5u);
}

TEST_F(ChunkLayer, PeerAbortDropsOnlyThePartialIncomingMessage)
{
    // Our own outgoing stream 3 is half written when the peer aborts its chunk stream 3.
    scheduler->schedule(makeMessage(Video, std::string(300, 'o'), 1, 1), 1, PriorityVideo);
    // Takes only the first chunk of our 300-byte message, leaving the rest pending on chunk stream
    // 3.
    const std::string firstOut = textOf(chunkifier->fetch());
    // 128 of the 300 announced bytes arrive, so the peer's message on stream 3 stays unfinished.
    transport->receive(formatZeroHeader(3, 10, 300, Video, 1) + std::string(128, 'i'));
    transport->receive(writeStream({{makeMessage(Abort, chunkSizePayload(3)), 0, PriorityControl}}));
    EXPECT_EQ(chunkifier->reader()->getUnfinishedCount(), 0u);
    transport->receive(formatZeroHeader(3, 20, 2, Video, 1) + "ok");
    // The Abort message itself is the first one delivered, which is why "ok" is the second.
    ASSERT_EQ(sink->messages.size(), 2u);
    EXPECT_EQ(sink->messages[1].payload, "ok");
    // Our message goes on where it stopped, on the same chunk stream.
    EXPECT_EQ(textOf(chunkifier->fetch()), bytesOf({0xC3}) + std::string(128, 'o'));
}

TEST_F(ChunkLayer, MissingNeighboursAreLoggedNotFatal)
{
    NsTest::ScopedLogger logger(NsCommon::LogError);
    // Both neighbours are set to expired weak pointers: fetch must return null and log, receive
    // must log and not crash, giving exactly these two records in order.
    chunkifier->setMessagePump(std::weak_ptr<IMessagePump>());
    chunkifier->setMessageSink(std::weak_ptr<IMessageSink>());
    EXPECT_EQ(chunkifier->fetch(), nullptr);
    transport->receive(formatZeroHeader(3, 0, 1, Video, 1) + "x");
    auto records = logger->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].text, "[Protocol Chunkifier]: Message pump is not alive");
    EXPECT_EQ(records[1].text, "[Protocol Chunkifier]: Message sink is not alive");
}

TEST_F(ChunkLayer, MessageWithoutPayloadIsSkippedForTheNextOne)
{
    NsTest::ScopedLogger logger(NsCommon::LogError);
    auto broken = makeMessage(Video, "abc", 1, 1);
    // The declared length of 10 is more than the 3 bytes of payload; the test expects this message
    // never to be written and to leave nothing queued, while the next one is written as a single
    // chunk after its 12-byte header.
    broken->setLength(10);
    scheduler->schedule(broken, 1, PriorityVideo);
    scheduler->schedule(makeMessage(Video, "fine", 2, 1), 1, PriorityVideo);
    std::vector<std::string> chunks;
    transport->drain(&chunks);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].substr(12), "fine");
    EXPECT_EQ(scheduler->getTotalPending(), 0u);
}

// Hostile peers: every case closes the connection's input with a log line and Disconnected,
// frees what the unfinished messages held and ignores later bytes; the process goes on.
TEST_F(ChunkLayer, HostileInputClosesTheConnection)
{
    // Opens one chunk stream more than kDefaultMaxUnfinishedChunkStreams, each with one 128-byte
    // chunk of a message announced at 0xA00000 bytes, so none of them can finish.
    std::string manyHalfOpen;
    for (unsigned id = 3; id < 3 + kDefaultMaxUnfinishedChunkStreams + 1; ++id) {
        manyHalfOpen += formatZeroHeader(id, 0, 0xA00000, Video, 1) + std::string(128, 'h');
    }
    // After raising the chunk size to 0x100000, five streams each get eight full chunks, 8 MiB
    // apiece and 40 MiB in all; each message announces 0xA00000 (10 MiB), so every one stays
    // unfinished while the held bytes grow.
    std::string overBudget = bytesOf({0x02, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0, 0}) + chunkSizePayload(0x100000);
    for (unsigned id = 3; id < 3 + 5; ++id) {
        overBudget += formatZeroHeader(id, 0, 0xA00000, Video, 1) + std::string(0x100000, 'b');
        for (int i = 0; i < 7; ++i) {
            overBudget += bytesOf({static_cast<int>(0xC0 | id)}) + std::string(0x100000, 'b');
        }
    }
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"length above the limit", formatZeroHeader(3, 0, 0xA00001, Video, 1)},
        {"too many half-open chunk streams", manyHalfOpen},
        {"memory budget", overBudget},
        {"chunk size 0", bytesOf({0x02, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0, 0}) + chunkSizePayload(0)},
        {"chunk size with the top bit", bytesOf({0x02, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0, 0}) + chunkSizePayload(0x80000000u)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NsTest::ScopedLogger logger(NsCommon::LogError);
        // Each case starts from a new scheduler, sink, observer and layer, so a closed input from
        // an earlier case cannot carry over.
        scheduler = createRtmpScheduler();
        sink = std::make_shared<RecordingSink>();
        events = std::make_shared<RecordingObserver>();
        build(makeRtmpChunkifier());
        transport->receive(c.bytes);
        EXPECT_TRUE(chunkifier->isInputClosed());
        EXPECT_EQ(eventIds(), (std::vector<EEventId>{Disconnected}));
        EXPECT_EQ(chunkifier->reader()->getHeldBytes(), 0u);
        // Between one and three error lines are allowed, and the last must name the closing of the
        // connection.
        EXPECT_LE(logger->count(), 3u);
        ASSERT_GT(logger->count(), 0u);
        EXPECT_NE(logger->records().back().text.find("[Protocol Chunkifier]: Closing the connection: "),
                  std::string::npos);
        const size_t delivered = sink->messages.size();
        // A valid message sent after the close must not be delivered and must raise no second
        // event.
        transport->receive(formatZeroHeader(3, 0, 1, Video, 1) + "x");
        EXPECT_EQ(sink->messages.size(), delivered);
        EXPECT_EQ(eventIds().size(), 1u);
    }
}

TEST_F(ChunkLayer, LengthChangeMidMessageStartsAFreshMessage)
{
    NsTest::ScopedLogger logger(NsCommon::LogAssert);
    // 128 of the 300 announced bytes arrive, leaving the message unfinished.
    transport->receive(formatZeroHeader(3, 0, 300, Video, 1) + std::string(128, 'a'));
    // Format 1 with a length of 100000: a larger message than the unfinished one.
    transport->receive(bytesOf({0x43, 0, 0, 1, 0x01, 0x86, 0xA0, 0x09}) + std::string(128, 'b'));
    EXPECT_FALSE(chunkifier->isInputClosed());
    // A count of 128 shows the unfinished 300-byte message was dropped and the new one holds only
    // the chunk just received.
    EXPECT_EQ(chunkifier->reader()->getChunkContext(3).m_bytesReceived, 128u);
    // Format 2 restarts again with that length; then a short message completes normally.
    transport->receive(formatZeroHeader(3, 5, 3, Audio, 1) + "end");
    ASSERT_EQ(sink->messages.size(), 1u);
    EXPECT_EQ(sink->messages[0].payload, "end");
    EXPECT_EQ(chunkifier->reader()->getHeldBytes(), 0u);
    // One log line is expected for each of the two unfinished messages dropped by a length change.
    EXPECT_EQ(logger->count(), 2u);
}

TEST_F(ChunkLayer, FailingSinkClosesTheInput)
{
    // The sink throws on the first message it gets; the exception must leave receive, the input
    // must be closed and the second message, "y", must never be recorded.
    sink->onMessage = [](const std::shared_ptr<IMessage>&) { throw Exception(0); };
    NsTest::ScopedLogger logger(NsCommon::LogError);
    EXPECT_THROW(transport->receive(formatZeroHeader(3, 0, 1, Video, 1) + "x" + formatZeroHeader(3, 0, 1, Video, 1) + "y"),
                 Exception);
    EXPECT_TRUE(chunkifier->isInputClosed());
    EXPECT_EQ(sink->messages.size(), 1u);
}
