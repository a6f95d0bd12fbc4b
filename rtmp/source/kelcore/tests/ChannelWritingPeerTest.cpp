// What a Channel writes, read by a raw server on loopback that takes a message's chunk length
// from the chunk size in force when the message started: chunk size changes between messages,
// a close that waits only as long as the queue needs, and answers to a burst of pings.

#include "CapturingLogger.h"
#include "ConnectedPair.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

using namespace std::chrono_literals;
using NsTest::eventually;
using NsTest::ConnectedPair;
using NsTest::MessageCollector;
using NsTest::RawMessage;
using NsTest::RawRtmpServer;

namespace {

// `count` PingRequests in one go, then a data message that tells when the client has read them.
std::string pingBurst(unsigned count)
{
    std::string bytes;
    for (unsigned i = 0; i < count; ++i) {
        bytes += RawRtmpServer::chunk(2, UserControl, 0, NsTest::bytesOf({0, 6, 0, 0, int(i >> 8) & 0xFF, int(i & 0xFF)}));
    }
    return bytes + RawRtmpServer::chunk(3, Amf0Data, 0, "end");
}

// Stream 1 of the pair's connection with up to 8 MiB of video queued (as much as the bound takes).
std::shared_ptr<ISubChannel> videoStream(ConnectedPair& pair)
{
    auto media = pair.channel->createSubChannel();
    media->setMessageSink(pair.sink);
    EXPECT_TRUE(media->setStreamId(1));
    const std::string mebibyte(1 << 20, 'v');
    int queued = 0;
    while (queued < 8 && media->send(NsTest::makeMessage(Video, mebibyte, queued, 1), PriorityVideo)) {
        ++queued;
    }
    return media;
}

} // namespace

TEST(ChannelWriting, ChunkSizeChangesOnlyBetweenMessages)
{
    NsTest::ScopedLogger quiet(NsCommon::LogLevel0);
    ConnectedPair pair;
    ASSERT_TRUE(pair.connect());
    MessageCollector collector(pair.server);
    auto mediaReceived = [&] {
        size_t media = 0;
        for (const auto& message : collector.messages()) {
            media += message.type == Audio || message.type == Video ? 1 : 0;
        }
        return media;
    };
    // Audio alone that does not fit the default chunk size, then video in many chunks beside
    // audio messages that do not fit the chunk size either.
    std::vector<std::string> sent{std::string(300, '0')};
    EXPECT_TRUE(pair.channel->send(NsTest::makeMessage(Audio, sent[0], 1, 1), PriorityAudio));
    ASSERT_TRUE(eventually([&] { return mediaReceived() == 1; }));
    for (unsigned i = 0; i < 20; ++i) {
        const std::string video(3000 + i, static_cast<char>('A' + i));
        const std::string audio(200 + 50 * i, static_cast<char>('a' + i));
        EXPECT_TRUE(pair.channel->send(NsTest::makeMessage(Video, video, 40 * i + 2, 1), PriorityVideo));
        EXPECT_TRUE(pair.channel->send(NsTest::makeMessage(Audio, audio, 40 * i + 2, 1), PriorityAudio));
        sent.push_back(video);
        sent.push_back(audio);
    }
    ASSERT_TRUE(eventually([&] { return mediaReceived() == sent.size(); }));
    size_t changes = 0;
    std::multiset<std::string> received;
    for (const auto& message : collector.messages()) {
        if (message.type == SetChunkSize) {
            ++changes;
            EXPECT_EQ(message.unfinishedElsewhere, 0u) << "a chunk size change inside another message";
        } else if (message.type == Audio || message.type == Video) {
            received.insert(message.payload);
        }
    }
    EXPECT_GE(changes, 1u);
    EXPECT_EQ(received, std::multiset<std::string>(sent.begin(), sent.end()));
    EXPECT_GT(pair.server.clientChunkSize(), 128u);
    pair.channel->close(true);
}

TEST(ChannelWriting, CloseWaitsForTheQueueNotForADrainRound)
{
    NsTest::ScopedLogger quiet(NsCommon::LogLevel0);
    ConnectedPair pair;
    ASSERT_TRUE(pair.connect());
    MessageCollector collector(pair.server);
    // One round far longer than the queue needs: a close that sleeps through it would show.
    pair.channel->setDrainRounds(1, 60000);
    constexpr unsigned kMessages = 2000;
    for (unsigned i = 0; i < kMessages; ++i) {
        EXPECT_TRUE(pair.channel->send(NsTest::makeMessage(Amf0Data, std::string(1000, 'q'), i), PriorityData));
    }
    const auto start = std::chrono::steady_clock::now();
    pair.channel->close(false);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    collector.join();
    size_t data = 0;
    for (const auto& message : collector.messages()) {
        data += message.type == Amf0Data ? 1 : 0;
    }
    EXPECT_EQ(data, kMessages);
}

TEST(ChannelWriting, EveryPingOfABurstIsAnsweredWhenThePeerReads)
{
    NsTest::ScopedLogger logger(NsCommon::LogError);
    // Small socket buffers: the writer waits for the reading peer now and then.
    ConnectedPair pair(4096);
    ASSERT_TRUE(pair.connect());
    pair.channel->setOutputBuffer(4096, 1);
    MessageCollector collector(pair.server);
    constexpr unsigned kPings = 10000;
    ASSERT_TRUE(pair.server.sendAll(pingBurst(kPings)));
    std::set<unsigned> answered;
    ASSERT_TRUE(eventually(
        [&] {
            answered.clear();
            for (const auto& message : collector.messages()) {
                const auto& p = message.payload;
                if (message.type == UserControl && p.size() == 6 && p[0] == 0 && p[1] == 7) {
                    answered.insert(static_cast<uint8_t>(p[4]) << 8 | static_cast<uint8_t>(p[5]));
                }
            }
            return answered.size() == kPings;
        },
        60s))
        << answered.size() << " of " << kPings << " pings answered";
    EXPECT_EQ(logger->countContaining("the peer is not reading"), 0u);
    pair.channel->close(true);
}

TEST(ChannelWriting, APeerThatDoesNotReadGetsNoMoreAnswersAndOneLogLine)
{
    NsTest::ScopedLogger logger(NsCommon::LogError);
    ConnectedPair pair(4096);
    ASSERT_TRUE(pair.connect());
    pair.channel->setOutputBuffer(4096, 1);
    // Sent from a thread of its own: the client stops reading for a while once its writer stalls.
    std::thread burst([&] { pair.server.sendAll(pingBurst(20000)); });
    ASSERT_TRUE(eventually([&] { return pair.sink->messages().size() == 1; }, 60s));
    burst.join();
    EXPECT_EQ(logger->countContaining("the peer is not reading"), 1u);
    EXPECT_TRUE(pair.channel->isConnected());
    pair.channel->close(true);
}

TEST(ChannelWriting, AConnectionThatEndsGivesEveryStreamsUnsentBytesBackToTheProcess)
{
    NsTest::ScopedLogger quiet(NsCommon::LogLevel0);
    // However the connection ends, what its streams still hold for a server that stopped reading
    // goes back to the bound of all connections, though sub-channels of it live on.
    enum class End { PeerDies, CloseDiscarding, CloseAfterDrain, CloseOnItsOwnThread };
    for (const End end : {End::PeerDies, End::CloseDiscarding, End::CloseAfterDrain, End::CloseOnItsOwnThread}) {
        SCOPED_TRACE(static_cast<int>(end));
        const uint64_t heldBefore = getUnsentBytesOfProcess();
        ConnectedPair pair(4096);
        ASSERT_TRUE(pair.connect());
        const auto media = videoStream(pair);
        const std::string mebibyte(1 << 20, 'v');
        ASSERT_TRUE(pair.channel->send(NsTest::makeMessage(Amf0Data, "call", 0), PriorityData));
        ASSERT_GT(getUnsentBytesOfProcess(), heldBefore + (4u << 20));

        switch (end) {
        case End::PeerDies:
            pair.server.dropConnection();
            EXPECT_TRUE(eventually([&] { return NsTest::countEvents(*pair.events, Disconnected) == 1; }, 10s));
            break;
        case End::CloseDiscarding: pair.channel->close(true); break;
        case End::CloseAfterDrain:
            pair.channel->setDrainRounds(2, 50);
            pair.channel->close(false);
            break;
        case End::CloseOnItsOwnThread:
            // Closed from the thread that delivers the peer's message, which cannot wait for
            // the queue.
            pair.sink->onMessage = [channel = std::weak_ptr<Channel>(pair.channel)](const auto&) {
                if (auto open = channel.lock()) {
                    open->close(false);
                }
            };
            ASSERT_TRUE(pair.server.sendAll(RawRtmpServer::chunk(3, Amf0Data, 0, "close")));
            break;
        }
        EXPECT_TRUE(eventually([&] { return getUnsentBytesOfProcess() == heldBefore; }, 10s))
            << getUnsentBytesOfProcess() - heldBefore << " bytes still held";
        // Nothing more is queued on a connection that has ended, and it says so.
        EXPECT_TRUE(media->isClosed());
        EXPECT_FALSE(media->send(NsTest::makeMessage(Video, mebibyte, 99, 1), PriorityVideo));
        EXPECT_EQ(media->getPendingCount(), 0u);
        EXPECT_EQ(getUnsentBytesOfProcess(), heldBefore);
    }
}

TEST(ChannelWriting, ACloseOnItsOwnThreadTakesNothingMoreAndGivesTheRestBackWhenTheTransportEnds)
{
    NsTest::ScopedLogger logger(NsCommon::LogError);
    const uint64_t heldBefore = getUnsentBytesOfProcess();
    ConnectedPair pair(4096);
    ASSERT_TRUE(pair.connect());
    const auto media = videoStream(pair);
    ASSERT_GT(getUnsentBytesOfProcess(), heldBefore + (4u << 20));
    // Closed without discarding from the thread that delivers the server's message, while the
    // server reads nothing: the queue cannot leave.
    std::promise<void> closed;
    pair.sink->onMessage = [&closed, channel = std::weak_ptr<Channel>(pair.channel)](const auto&) {
        if (auto open = channel.lock()) {
            open->close(false);
            closed.set_value();
        }
    };
    ASSERT_TRUE(pair.server.sendAll(RawRtmpServer::chunk(3, Amf0Data, 0, "close")));
    ASSERT_EQ(closed.get_future().wait_for(30s), std::future_status::ready);

    // From the close on the connection takes nothing, and says that it is closed, not full.
    EXPECT_TRUE(media->isClosed());
    EXPECT_FALSE(media->send(NsTest::makeMessage(Video, "late", 8, 1), PriorityVideo));

    // The transport gives up on the server and shuts the socket: once the server sees the end,
    // what the streams still held is back.
    ASSERT_TRUE(eventually([&] { return logger->countContaining("could not send its bytes") == 1; }, 60s));
    ASSERT_TRUE(pair.server.closedByClient(60s));
    EXPECT_EQ(getUnsentBytesOfProcess(), heldBefore) << getUnsentBytesOfProcess() - heldBefore << " bytes still held";
    EXPECT_EQ(media->getPendingCount(), 0u);
}
