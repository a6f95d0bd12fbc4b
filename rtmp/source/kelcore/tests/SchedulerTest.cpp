/*
 * Tests RtmpScheduler, which queues outgoing messages by stream id and priority and hands out the
 * next one through fetch. A fetched message stays at the front of its queue until its
 * PropBytesChunked reaches its length; the next fetch then removes it. Only at that point do the
 * pending counts and pending bytes fall. The fixture records every DataReady event, and
 * pickAndWrite fetches repeatedly while marking each pick fully written. Other tests check byte
 * bounds, both kMaxUnsentBytes and an UnsentByteBudget shared by several schedulers, and what
 * clearStream and closeQueues give back.
 */
#include "CapturingLogger.h"
#include "ChunkTesting.h"
#include "EventTesting.h"
#include "RtmpScheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

using namespace NsTest;

namespace {

class Scheduler : public ::testing::Test {
protected:
    // Every DataReady event the scheduler raises is recorded, so tests can count wake-ups.
    void SetUp() override { subscribeEvent(scheduler, events, "", DataReady); }

    // A message that stays queued (as if never written) unless marked written.
    static std::shared_ptr<IRtmpMessage> message(const std::string& payload, uint8_t type = Amf0Command)
    {
        return makeMessage(type, payload, 0, 0);
    }

    static void markWritten(const std::shared_ptr<IMessage>& m)
    {
        // Writing is simulated by setting bytes chunked to the full length; the scheduler drops
        // the message on its next fetch (611 to 614).
        setPropertyValue<unsigned>(m, PropBytesChunked, getPropertyValue<unsigned>(m, PropMessageLength));
    }

    // Fetches `count` times, writing each picked message completely; the payload of each pick.
    std::vector<std::string> pickAndWrite(int count)
    {
        std::vector<std::string> picks;
        for (int i = 0; i < count; ++i) {
            // fetch returns null when nothing is pending, so fewer than `count` picks may come
            // back.
            auto picked = scheduler->fetch();
            if (!picked) {
                break;
            }
            picks.push_back(textOf(picked->getPayload()));
            markWritten(picked);
        }
        return picks;
    }

    std::shared_ptr<RtmpScheduler> scheduler = std::make_shared<RtmpScheduler>();
    std::shared_ptr<RecordingObserver> events = std::make_shared<RecordingObserver>();
};

} // namespace

TEST_F(Scheduler, SharesFollowThePriorities)
{
    // The sums at 643 and 646 show PriorityAudio is 100; PriorityControl is 1000.
    for (int i = 0; i < 1100; ++i) {
        scheduler->schedule(message("hi"), 0, PriorityControl);
        scheduler->schedule(message("lo"), 0, PriorityAudio);
    }
    const auto picks = pickAndWrite(1100);
    // A tie at 0 goes to the lower priority value, then ten picks to 1000 until its score is
    // no longer below the other's.
    std::vector<std::string> start(picks.begin(), picks.begin() + 13);
    std::vector<std::string> expected{"lo"};
    expected.insert(expected.end(), 10, "hi");
    expected.insert(expected.end(), {"lo", "hi"});
    EXPECT_EQ(start, expected);
    // Any 100 consecutive picks give priority 1000 nine tenths, give or take the last pick.
    for (size_t window = 100; window + 100 <= picks.size(); window += 37) {
        const auto high = std::count(picks.begin() + static_cast<long>(window),
                                     picks.begin() + static_cast<long>(window + 100), std::string("hi"));
        EXPECT_NEAR(high, 90, 1) << "window from " << window;
    }
    // This counts picks 100 to 1099, after the opening pattern.
    EXPECT_NEAR(std::count(picks.begin() + 100, picks.end(), std::string("hi")), 900, 1);
}

TEST_F(Scheduler, TiesGoToTheLowerStreamThenTheLowerPriority)
{
    // All three queues start with no picks, so stream 1 wins over stream 2. Within stream 1, the
    // lower priority value wins.
    scheduler->schedule(message("s2"), 2, PriorityVideo);
    scheduler->schedule(message("s1-1000"), 1, PriorityControl);
    scheduler->schedule(message("s1-1"), 1, PriorityVideo);
    EXPECT_EQ(textOf(scheduler->fetch()->getPayload()), "s1-1");
}

TEST_F(Scheduler, MessageStaysInFrontUntilWrittenThenLeavesWithALogLine)
{
    NsTest::ScopedLogger logger(NsCommon::LogDetail);
    auto audio = makeMessage(Audio, std::string(300, 'a'), 77, 1);
    auto command = makeMessage(Amf0Command, "c", 5, 1);
    scheduler->schedule(audio, 1, PriorityAudio);
    scheduler->schedule(command, 1, PriorityAudio);
    // schedule stamps each message with the priority it was queued under.
    EXPECT_EQ(getPropertyValue<int>(audio, PropMessagePriority), PriorityAudio);
    // While the audio message is only partly written (128, then 256 bytes) it is fetched again.
    // Once 300 of its 300 bytes are chunked, the next fetch drops it and returns the command.
    const unsigned chunkedAfter[] = {128, 256, 300};
    for (unsigned chunked : chunkedAfter) {
        EXPECT_EQ(scheduler->fetch(), audio);
        setPropertyValue<unsigned>(audio, PropBytesChunked, chunked);
    }
    // The count still includes the written audio message; it falls only when fetch removes it.
    EXPECT_EQ(scheduler->getTotalPending(), 2u);
    EXPECT_EQ(scheduler->fetch(), command);
    EXPECT_EQ(scheduler->getTotalPending(), 1u);
    markWritten(command);
    EXPECT_EQ(scheduler->fetch(), nullptr);
    EXPECT_EQ(scheduler->getTotalPending(), 0u);
    auto records = logger->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, NsCommon::LogTrace);
    EXPECT_EQ(records[0].text, "[NetStream]: Outgoing message details. Timestamp: 77\tType: 8\tLength: 300");
    EXPECT_EQ(records[1].level, NsCommon::LogDetail);
}

TEST_F(Scheduler, CountsAndDataReady)
{
    // hasPending raises no event on an empty scheduler; each schedule raises one, and hasPending
    // raises one more once messages wait.
    scheduler->hasPending();
    EXPECT_TRUE(events->calls().empty());
    scheduler->schedule(message("a"), 0, PriorityControl);
    scheduler->schedule(message("b"), 3, PriorityVideo);
    scheduler->schedule(message("c"), 3, PriorityAudio);
    EXPECT_EQ(events->calls().size(), 3u);
    scheduler->hasPending();
    EXPECT_EQ(events->calls().size(), 4u);
    EXPECT_EQ(scheduler->getTotalPending(), 3u);
    // The count is per stream: stream 3 holds two messages, and an unknown stream gives 0.
    EXPECT_EQ(scheduler->getPendingCount(3), 2u);
    EXPECT_EQ(scheduler->getPendingCount(9), 0u);
}

TEST_F(Scheduler, ClearStreamDropsItsQueuesAndTheirPriorities)
{
    scheduler->schedule(message("a"), 0, PriorityData);
    scheduler->schedule(message("b"), 0, PriorityControl);
    scheduler->schedule(message("c"), 1, PriorityAudio);
    // 10 + 1000 + 100: each queue adds its priority to the sum. Clearing stream 0 takes 1010 off,
    // and clearing the unknown stream 42 changes nothing.
    EXPECT_EQ(scheduler->getPrioritySum(), 1110);
    scheduler->clearStream(0);
    scheduler->clearStream(42);
    EXPECT_EQ(scheduler->getPrioritySum(), 100);
    EXPECT_EQ(scheduler->getPendingCount(0), 0u);
    EXPECT_EQ(textOf(scheduler->fetch()->getPayload()), "c");
}

TEST_F(Scheduler, ClearStreamFinishesAHalfWrittenMessage)
{
    auto halfWritten = makeMessage(Video, std::string(300, 'v'), 1, 1);
    scheduler->schedule(halfWritten, 1, PriorityVideo);
    scheduler->schedule(message("queued"), 1, PriorityVideo);
    scheduler->schedule(message("other"), 1, PriorityData);
    EXPECT_EQ(scheduler->fetch(), halfWritten);
    // After 128 of its 300 bytes are chunked, the message stays through clearStream with its
    // queue's priority so its chunk stream can finish. The two queued messages are dropped.
    setPropertyValue<unsigned>(halfWritten, PropBytesChunked, 128u);
    scheduler->clearStream(1);
    EXPECT_EQ(scheduler->getPendingCount(1), 1u);
    EXPECT_EQ(scheduler->getPrioritySum(), PriorityVideo);
    EXPECT_EQ(scheduler->fetch(), halfWritten);
    markWritten(halfWritten);
    EXPECT_EQ(scheduler->fetch(), nullptr);
    EXPECT_EQ(scheduler->getPrioritySum(), 0);
    EXPECT_EQ(scheduler->getPendingCount(1), 0u);
}

// A stream deleted while its picks fill the window: its media queue goes, its closing commands
// still queue on its id, and a new stream then gets the same id (nginx gives every stream id 1).
// The old queue's picks leave the window without an assertion and without counting against the
// new queue, which shares the link with another stream as before.
TEST_F(Scheduler, ARemovedQueuesPicksCountForNoLaterQueueOfTheSameStreamAndPriority)
{
    // No assertion may be logged while the removed queue's picks leave the window.
    ScopedLogger logger(NsCommon::LogAssert);
    for (int i = 0; i < 100; ++i) {
        scheduler->schedule(message("old"), 1, PriorityVideo);
    }
    ASSERT_EQ(pickAndWrite(100).size(), 100u);
    scheduler->clearStream(1);
    scheduler->schedule(message("closeStream"), 1, PriorityControl);
    scheduler->schedule(message("deleteStream"), 1, PriorityControl);
    ASSERT_EQ(pickAndWrite(2), (std::vector<std::string>{"closeStream", "deleteStream"}));
    for (int i = 0; i < 100; ++i) {
        scheduler->schedule(message("new"), 1, PriorityVideo);
        scheduler->schedule(message("other"), 2, PriorityVideo);
    }
    const auto picks = pickAndWrite(100);
    // Two queues of equal priority on streams 1 and 2 share picks about half and half, so the old
    // queue's 100 picks do not count against the new one.
    EXPECT_NEAR(std::count(picks.begin(), picks.end(), std::string("new")), 50, 1);
    EXPECT_EQ(logger->count(), 0u) << logger->records()[0].file << ":" << logger->records()[0].line;
}

TEST_F(Scheduler, ClearedStreamLeavesAParseableWire)
{
    registerRtmpProtocols();
    auto chunkifier = makeRtmpChunkifier();
    // The chunkifier pulls messages from the scheduler as its pump.
    chunkifier->setMessagePump(std::static_pointer_cast<IMessagePump>(scheduler));
    scheduler->schedule(makeMessage(Video, std::string(300, 'v'), 10, 1), 1, PriorityVideo);
    std::string wire = textOf(chunkifier->fetch());
    // The clear comes after one chunkifier fetch of the 300-byte message, so it falls while that
    // message may be partly on the wire.
    scheduler->clearStream(1);
    // The stream is opened again with the same id: its new messages follow the old one.
    scheduler->schedule(makeMessage(Video, std::string(50, 'n'), 20, 1), 1, PriorityVideo);
    wire += FakeTransport(chunkifier).drain();

    // A second chunkifier parses the bytes back into messages, which must come out whole and in
    // order.
    auto reader = makeRtmpChunkifier();
    auto sink = std::make_shared<RecordingSink>();
    reader->setMessageSink(sink);
    reader->push(chunkOf(wire));
    ASSERT_EQ(sink->messages.size(), 2u);
    EXPECT_EQ(sink->messages[0].payload, std::string(300, 'v'));
    EXPECT_EQ(sink->messages[1].payload, std::string(50, 'n'));
    // The second message keeps its own timestamp.
    EXPECT_EQ(sink->messages[1].timestamp, 20u);
}

TEST_F(Scheduler, BoundedSchedulingHoldsAtMostTheUnsentBoundWhileControlMessagesStillQueue)
{
    const std::string mebibyte(1 << 20, 'm');
    // The equality at 722 holds because kMaxUnsentBytes is a whole number of mebibytes, so
    // `fitting` messages reach the bound exactly.
    const uint64_t fitting = kMaxUnsentBytes >> 20;
    for (uint64_t i = 0; i < fitting; ++i) {
        ASSERT_TRUE(scheduler->scheduleWithinBound(message(mebibyte, Video), 1, PriorityVideo)) << i;
    }
    EXPECT_EQ(scheduler->getPendingBytes(), kMaxUnsentBytes);
    const size_t eventsAtTheBound = events->calls().size();
    // Over the bound nothing is queued and nobody is woken.
    EXPECT_FALSE(scheduler->scheduleWithinBound(message("x", Audio), 1, PriorityAudio));
    EXPECT_EQ(scheduler->getTotalPending(), fitting);
    EXPECT_EQ(events->calls().size(), eventsAtTheBound);
    // Protocol control messages are not bounded here.
    scheduler->schedule(message("ack", 3), 0, PriorityControl);
    EXPECT_EQ(scheduler->getPendingBytes(), kMaxUnsentBytes + 3);

    // Written messages make room again, and so does a cleared stream.
    pickAndWrite(3);
    scheduler->fetch();
    EXPECT_EQ(scheduler->getPendingBytes(), kMaxUnsentBytes - 2 * mebibyte.size());
    EXPECT_TRUE(scheduler->scheduleWithinBound(message(mebibyte, Video), 1, PriorityVideo));
    scheduler->clearStream(1);
    // The front message, already fetched, may stay after the clear, so up to one mebibyte is
    // allowed.
    EXPECT_LE(scheduler->getPendingBytes(), mebibyte.size());
    EXPECT_TRUE(scheduler->scheduleWithinBound(message(std::string(kMaxUnsentBytes - (1 << 20), 'v'), Video), 2,
                                               PriorityVideo));
}

TEST_F(Scheduler, ConnectionsSharingABudgetStayWithinItTogetherWhileEachIsFarBelowItsOwnBound)
{
    const std::string kilobyte(1000, 'k');
    // One budget of 3000 bytes counts the unsent bytes of both schedulers.
    UnsentByteBudget budget(3 * kilobyte.size());
    auto first = std::make_shared<RtmpScheduler>(budget);
    auto second = std::make_shared<RtmpScheduler>(budget);
    ASSERT_TRUE(first->scheduleWithinBound(message(kilobyte, Video), 1, PriorityVideo));
    ASSERT_TRUE(first->scheduleWithinBound(message(kilobyte, Video), 1, PriorityVideo));
    ASSERT_TRUE(second->scheduleWithinBound(message(kilobyte, Video), 1, PriorityVideo));
    // Neither connection is near kMaxUnsentBytes, but together they hold the budget.
    EXPECT_FALSE(second->scheduleWithinBound(message("x", Audio), 1, PriorityAudio));
    // scheduleWithinBound refuses control messages too; only schedule is unbounded.
    EXPECT_FALSE(first->scheduleWithinBound(message("x", Amf0Command), 0, PriorityControl));
    EXPECT_EQ(second->getTotalPending(), 1u);
    EXPECT_EQ(budget.held(), 3 * kilobyte.size());
    // Protocol control messages are counted but not refused.
    second->schedule(message("ack", 3), 0, PriorityControl);
    EXPECT_EQ(budget.held(), 3 * kilobyte.size() + 3);

    // What one connection sends, or drops, or holds when it goes, makes room for the other.
    markWritten(first->fetch());
    first->fetch();
    // The written kilobyte leaves on the second fetch: 3003 - 1000 = 2003.
    EXPECT_EQ(budget.held(), 2 * kilobyte.size() + 3);
    // 2003 + 997 fills the budget exactly, so the byte after it is refused.
    EXPECT_TRUE(second->scheduleWithinBound(message(std::string(kilobyte.size() - 3, 's'), Video), 1, PriorityVideo));
    EXPECT_FALSE(second->scheduleWithinBound(message("x", Video), 1, PriorityVideo));
    second->clearStream(1);
    // Clearing second's stream 1 returns its 1000 and 997 bytes, leaving first's kilobyte and the
    // ack: 1003.
    EXPECT_EQ(budget.held(), kilobyte.size() + 3);
    // Destroying a scheduler returns whatever it still holds: 1003 - 1000 = 3.
    first.reset();
    EXPECT_EQ(budget.held(), 3u);
    EXPECT_TRUE(
        second->scheduleWithinBound(message(std::string(3 * kilobyte.size() - 3, 'f'), Video), 1, PriorityVideo));
    second.reset();
    EXPECT_EQ(budget.held(), 0u);
}

TEST_F(Scheduler, ClosedQueuesGiveEveryStreamsBytesBackAndTakeNothingMore)
{
    const std::string kilobyte(1000, 'k');
    UnsentByteBudget budget(10 * kilobyte.size());
    auto closing = std::make_shared<RtmpScheduler>(budget);
    auto other = std::make_shared<RtmpScheduler>(budget);
    // Media and calls on several streams, one of them partly written, and a control message.
    auto halfWritten = makeMessage(Video, kilobyte, 1, 1);
    // This message goes in through schedule, not scheduleWithinBound, and is partly written, yet
    // the budget still counts it.
    closing->schedule(halfWritten, 1, PriorityVideo);
    ASSERT_EQ(closing->fetch(), halfWritten);
    setPropertyValue<unsigned>(halfWritten, PropBytesChunked, 128u);
    ASSERT_TRUE(closing->scheduleWithinBound(message(kilobyte, Video), 1, PriorityVideo));
    ASSERT_TRUE(closing->scheduleWithinBound(message(kilobyte, Audio), 2, PriorityAudio));
    ASSERT_TRUE(closing->scheduleWithinBound(message(kilobyte), 0, PriorityControl));
    closing->schedule(message("ack", 3), 0, PriorityControl);
    ASSERT_TRUE(other->scheduleWithinBound(message(kilobyte, Video), 1, PriorityVideo));
    // Closing holds four kilobytes and the ack, and other holds one kilobyte: 5003.
    EXPECT_EQ(budget.held(), 5 * kilobyte.size() + 3);

    // Unlike clearStream, closeQueues returns every stream's bytes, the half-written message's
    // too, and leaves nothing to fetch.
    closing->closeQueues();
    EXPECT_EQ(budget.held(), kilobyte.size());
    EXPECT_EQ(closing->getPendingBytes(), 0u);
    EXPECT_EQ(closing->getTotalPending(), 0u);
    EXPECT_EQ(closing->getPrioritySum(), 0);
    EXPECT_EQ(closing->fetch(), nullptr);

    // Whatever comes later is neither queued nor counted; the other connection is served as before.
    EXPECT_FALSE(closing->scheduleWithinBound(message("x", Video), 1, PriorityVideo));
    closing->schedule(message("ack", 3), 0, PriorityControl);
    EXPECT_EQ(closing->getTotalPending(), 0u);
    EXPECT_EQ(budget.held(), kilobyte.size());
    // Other can now fill the whole 10000 bytes: 1000 + 9000.
    EXPECT_TRUE(other->scheduleWithinBound(message(std::string(9 * kilobyte.size(), 'o'), Video), 1, PriorityVideo));
    closing.reset();
    // Destroying the closed scheduler gives back nothing more, so the budget stays full at 10000.
    EXPECT_EQ(budget.held(), 10 * kilobyte.size());
}
