// A connection used from several threads at once: answers delivered on the reading thread
// call back into the connection while another thread is inside it.

#include "NetConnectionFixture.h"
#include "TestWaits.h"

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

using namespace NsTest;
using namespace std::chrono_literals;

namespace {

// Fails the run at once when the threads do not finish: a deadlock cannot be left behind.
void requireFinished(std::future<void>& work, const char* what)
{
    if (work.wait_for(20s) != std::future_status::ready) {
        std::fprintf(stderr, "%s did not finish: the threads are deadlocked\n", what);
        std::fflush(stderr);
        std::_Exit(1);
    }
    work.get();
}

} // namespace

// The reading thread delivers an answer whose observer calls into the connection, while another
// thread is inside `call` holding the connection's lock and about to register with the
// interpreter. Delivering answers under the interpreter's lock would deadlock here.
TEST_F(NetConnectionFixture, AnObserverCallsBackWhileAnotherThreadIsCalling)
{
    connectAndAccept();
    std::promise<void> observerRunning;
    std::promise<void> otherThreadInsideCall;
    std::atomic<bool> armed{false};
    channel().onGetProtocolId = [&] {
        if (armed.exchange(false)) {
            otherThreadInsideCall.set_value();
        }
    };

    auto observer = std::make_shared<RecordingResultObserver>();
    auto nested = std::make_shared<RecordingResultObserver>();
    observer->onAnswer = [&](ECommandResponse) {
        observerRunning.set_value();
        otherThreadInsideCall.get_future().wait_for(10s);
        connection->call("fromTheObserver", nullptr, 0, nested);
    };
    connection->call("first", nullptr, 0, observer);
    const auto firstCall = channel().lastSent();

    auto reader = std::async(std::launch::async, [&] {
        channel().deliverCommand(commandBody("_result", commandHeader(firstCall.message).second, nullptr));
    });
    auto caller = std::async(std::launch::async, [&] {
        observerRunning.get_future().wait_for(10s);
        armed = true;
        connection->call("fromAnotherThread", nullptr, 0, std::make_shared<RecordingResultObserver>());
    });
    requireFinished(reader, "the reading thread");
    requireFinished(caller, "the calling thread");

    std::vector<std::string> names;
    for (const auto& sent : channel().sent()) {
        names.push_back(commandHeader(sent.message).first);
    }
    EXPECT_EQ(std::count(names.begin(), names.end(), "fromTheObserver"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "fromAnotherThread"), 1);
}

// The connected state and the channel are read by the bridge's threads while the reading thread
// accepts, calls and drops the connection.
TEST_F(NetConnectionFixture, StateIsReadSafelyWhileTheConnectionChanges)
{
    std::atomic<bool> stop{false};
    auto reader = std::async(std::launch::async, [&] {
        for (int round = 0; round < 200; ++round) {
            if (!connection->connect("rtmp://host/live", nullptr, 0)) {
                continue;
            }
            auto current = channels.back();
            current->fire(ChannelConnected);
            current->deliverCommand(acceptance());
            current->deliverCommand(commandBody("serverCall", 3, nullptr));
            current->fire(Disconnected);
        }
        stop = true;
    });
    auto user = std::async(std::launch::async, [&] {
        while (!stop) {
            if (connection->isConnected()) {
                connection->getBufferSize(0);
            }
            connection->call("poll", nullptr, 0, std::make_shared<RecordingResultObserver>());
            connection->createNetStream({});
        }
    });
    requireFinished(reader, "the reading thread");
    requireFinished(user, "the user thread");
    EXPECT_FALSE(connection->isConnected());
}

// While one thread is inside the transport's connect (resolving a name can take long), the
// timer thread reports the handshake limit: giving the channel up must not wait for connect.
TEST_F(NetConnectionFixture, AFailureReportedWhileConnectBlocksDoesNotWait)
{
    bool failureHandledDuringConnect = false;
    std::future<void> timer;
    onChannelConnect = [&](FakeChannel& channel) {
        timer = std::async(std::launch::async, [&channel] { channel.fire(ChannelConnectFailed); });
        failureHandledDuringConnect = timer.wait_for(5s) == std::future_status::ready;
    };
    EXPECT_TRUE(connection->connect("rtmp://host/live", nullptr, 0));
    requireFinished(timer, "the timer thread");
    EXPECT_TRUE(failureHandledDuringConnect);
    ASSERT_EQ(sink->statuses().size(), 1u);
    EXPECT_EQ(sink->statuses()[0].code, "NetConnection.Connect.Failed");
    EXPECT_EQ(channel().closeCount(), 1u);
    EXPECT_FALSE(connection->isConnected());
}

TEST(NetConnectionFactory, ConnectionsAreMadeOnSeveralThreadsAtOnce)
{
    auto sink = std::make_shared<RecordingSink>();
    std::vector<std::future<std::shared_ptr<INetConnection>>> made;
    for (int i = 0; i < 8; ++i) {
        made.push_back(std::async(std::launch::async, [&] { return createNetConnection(sink, kAmfEncoding0); }));
    }
    for (auto& connection : made) {
        EXPECT_TRUE(connection.get());
    }
    EXPECT_EQ(ProtocolManager::GetSupportedProtocols()->size(), 3u);
}
