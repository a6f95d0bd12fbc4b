// Two client channels served by the same I/O loop, each with a raw server on loopback: what one
// of them waits for (its write throttle, the drain of its close) is no wait of the loop, and the
// other keeps its pace meanwhile.

#include "CapturingLogger.h"
#include "ConnectedPair.h"
#include "posix/IoLoopPool.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace std::chrono_literals;
using NsTest::ConnectedPair;
using NsTest::eventually;
using NsTest::MessageCollector;
using NsTest::RawMessage;
using NsTest::RawRtmpServer;

namespace {

using Clock = std::chrono::steady_clock;

// Connections take the loops in turn: after one connection on each of the other loops, the next
// one shares the loop of the connection made before them.
void passTheOtherLoops()
{
    for (size_t i = 1; i < IoLoopPool::instance().size(); ++i) {
        createNetworkIO(ProtocolRtmp, NetworkIOStream);
    }
}

size_t countOf(const std::vector<RawMessage>& messages, uint8_t type)
{
    size_t count = 0;
    for (const auto& message : messages) {
        count += message.type == type ? 1 : 0;
    }
    return count;
}

// One message from `pair`'s client reaches its server within `limit` (the collector reads them).
bool roundTrip(ConnectedPair& pair, MessageCollector& collector, unsigned round, std::chrono::milliseconds limit)
{
    const size_t before = countOf(collector.messages(), Amf0Data);
    EXPECT_TRUE(
        pair.channel->send(NsTest::makeMessage(Amf0Data, "round " + std::to_string(round), round), PriorityData));
    return eventually([&] { return countOf(collector.messages(), Amf0Data) > before; }, limit);
}

} // namespace

TEST(ChannelsOnOneLoop, AThrottledWriterWaitsOnATimerWhileTheOtherKeepsItsPace)
{
    NsTest::ScopedLogger quiet(NsCommon::LogError);
    ConnectedPair throttled;
    ASSERT_TRUE(throttled.connect());
    passTheOtherLoops();
    ConnectedPair other;
    ASSERT_TRUE(other.connect());
    MessageCollector throttledSees(throttled.server);
    MessageCollector otherSees(other.server);

    // The server allows 1000 bytes a second; the client acknowledges the new window.
    ASSERT_TRUE(throttled.server.sendAll(
        RawRtmpServer::chunk(2, SetPeerBandwidth, 0, NsTest::bytesOf({0, 0, 0x03, 0xE8, 2}))));
    ASSERT_TRUE(eventually([&] {
        for (const auto& message : throttledSees.messages()) {
            if (message.type == WindowAcknowledgementSize && message.payload == NsTest::bytesOf({0, 0, 0x03, 0xE8})) {
                return true;
            }
        }
        return false;
    }));

    // Far more than a second's worth: held back for seconds, not sent at once.
    const std::string large(4000, 'L');
    const auto sent = Clock::now();
    EXPECT_TRUE(throttled.channel->send(NsTest::makeMessage(Amf0Data, large), PriorityData));
    auto largeArrived = [&] {
        for (const auto& message : throttledSees.messages()) {
            if (message.type == Amf0Data && message.payload == large) {
                return true;
            }
        }
        return false;
    };
    unsigned rounds = 0;
    while (!largeArrived() && Clock::now() - sent < 30s) {
        ASSERT_TRUE(roundTrip(other, otherSees, rounds, 1s)) << "round " << rounds << " held up";
        ++rounds;
    }
    ASSERT_TRUE(eventually(largeArrived, 30s));
    EXPECT_GE(Clock::now() - sent, 1s);
    EXPECT_GE(rounds, 3u) << "the other connection was not tried while the throttle held";
    throttled.channel->close(true);
    other.channel->close(true);
}

TEST(ChannelsOnOneLoop, ACloseFromInsideACallbackDrainsWithoutHoldingTheLoop)
{
    struct Case {
        const char* name;
        bool sameLoop;        // the two channels share a loop, else they are on neighbouring ones
        bool fromOwnCallback; // closed from its own callback, else from the other channel's
    };
    if (IoLoopPool::instance().size() < 2) {
        GTEST_SKIP() << "needs two I/O loops";
    }
    for (const Case& test : {Case{"its own callback", true, true},
                             Case{"a callback on another loop", false, false}}) {
        SCOPED_TRACE(test.name);
        NsTest::ScopedLogger quiet(NsCommon::LogError);
        // Small buffers on both sides, and a server that does not read yet: the queue has to wait.
        ConnectedPair closing(4096);
        ASSERT_TRUE(closing.connect());
        closing.channel->setOutputBuffer(4096, 1);
        if (test.sameLoop) {
            passTheOtherLoops();
        }
        ConnectedPair other;
        ASSERT_TRUE(other.connect());
        MessageCollector otherSees(other.server);

        constexpr unsigned kQueued = 300;
        const std::string payload(1000, 'q');
        std::atomic<bool> closed{false};
        std::atomic<int64_t> closeMicroseconds{-1};
        std::weak_ptr<Channel> weak = closing.channel;
        ConnectedPair& trigger = test.fromOwnCallback ? closing : other;
        trigger.sink->onMessage = [&, weak](const NsTest::MessageRecord& record) {
            auto channel = weak.lock();
            if (!channel || record.type != Amf0Data || closed.exchange(true)) {
                return;
            }
            for (unsigned i = 0; i < kQueued; ++i) {
                EXPECT_TRUE(channel->send(NsTest::makeMessage(Amf0Data, payload, i), PriorityData));
            }
            const auto started = Clock::now();
            channel->close(false);
            closeMicroseconds = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count();
        };
        ASSERT_TRUE(trigger.server.sendAll(RawRtmpServer::chunk(3, Amf0Data, 0, "close now")));
        ASSERT_TRUE(eventually([&] { return closeMicroseconds.load() >= 0; }));
        EXPECT_LT(closeMicroseconds.load(), 1000000);

        // The other connection keeps its pace while the closing one waits for its reader.
        for (unsigned round = 0; round < 20; ++round) {
            ASSERT_TRUE(roundTrip(other, otherSees, round, 1s)) << "round " << round << " held up";
        }

        // Everything queued before the close reaches the server, then the client closes.
        MessageCollector closingSees(closing.server);
        closingSees.join();
        EXPECT_EQ(countOf(closingSees.messages(), Amf0Data), kQueued);
        EXPECT_FALSE(closing.channel->isConnected());
        trigger.sink->onMessage = nullptr;
        other.channel->close(true);
    }
}
