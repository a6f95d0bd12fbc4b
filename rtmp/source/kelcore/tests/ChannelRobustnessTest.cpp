// A Channel against peers that misbehave: input the chunk layer refuses, connections abandoned
// before their handshake, a TCP connect slower than the handshake limit; and a close on another
// thread while connect runs.

#include "CapturingLogger.h"
#include "ChannelImpl.h"
#include "ChannelTesting.h"
#include "PeerProcess.h"
#include "SilentLoopbackPeer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;
using NsTest::countEvents;
using NsTest::eventually;

namespace {

bool readExactly(int fd, size_t count)
{
    std::vector<char> bytes(count);
    size_t got = 0;
    while (got < count) {
        const ssize_t n = recv(fd, bytes.data() + got, count - got, 0);
        if (n <= 0) {
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

std::string urlFor(int port)
{
    return "rtmp://127.0.0.1:" + std::to_string(port) + "/live";
}

} // namespace

TEST(ChannelRobustness, RefusedPeerInputIsReportedOnceAsDisconnected)
{
    NsTest::ScopedLogger quiet(NsCommon::LogLevel0);
    int port = 0;
    const int server = NsTest::listenOnLoopbackPort(port);
    std::thread peer([server] {
        const int connection = accept(server, nullptr, nullptr);
        readExactly(connection, 1537);
        std::vector<char> reply(1 + 2 * 1536, 0);
        reply[0] = 3;
        send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
        readExactly(connection, 1536);
        // SetChunkSize(0) on chunk stream 2.
        const unsigned char chunk[] = {0x02, 0, 0, 0, 0, 0, 4, 0x01, 0, 0, 0, 0, 0, 0, 0, 0};
        send(connection, chunk, sizeof chunk, MSG_NOSIGNAL);
        char byte;
        recv(connection, &byte, 1, 0); // ends when the client closes
        close(connection);
    });
    auto channel = std::make_shared<Channel>();
    auto events = std::make_shared<NsTest::RecordingObserver>();
    subscribeEvent(channel, events, "CONNECTING_CHANNEL", AllEvents);
    channel->connect(urlFor(port), "", "");
    ASSERT_TRUE(eventually([&] { return countEvents(*events, ChannelConnected) == 1; }, 5s));
    peer.join();
    EXPECT_TRUE(eventually([&] { return countEvents(*events, Disconnected) == 1; }, 5s));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(countEvents(*events, Disconnected), 1u);
    EXPECT_FALSE(channel->isConnected());
    channel->close(true);
    close(server);
}

TEST(ChannelRobustness, AbandonedAndSilentIncomingConnectionsAreReleased)
{
    NsTest::ScopedLogger quiet(NsCommon::LogLevel0);
    auto server = std::make_shared<Channel>();
    server->setHandshakeTimeout(300);
    auto serverEvents = std::make_shared<NsTest::RecordingObserver>();
    subscribeEvent(server, serverEvents, "", AllEvents);
    const NsTest::ReservedLoopbackPort reserved;
    const int port = reserved.port();
    server->listen(ProtocolRtmp, static_cast<unsigned>(port));
    // The listening socket is open before Listening is told, and nothing else opens until a
    // peer comes.
    ASSERT_TRUE(eventually([&] { return countEvents(*serverEvents, Listening) == 1; }, 5s));
    const size_t before = NsTest::openDescriptors();

    // Peers that go away before the handshake, and peers that stay but never speak.
    std::vector<int> silent;
    for (int i = 0; i < 20; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = NsTest::loopbackAddress(port);
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        if (i % 2 == 0) {
            close(fd);
        } else {
            silent.push_back(fd);
        }
    }
    const size_t ours = silent.size();
    EXPECT_TRUE(eventually([&] { return NsTest::openDescriptors() <= before + ours; }, 5s))
        << NsTest::openDescriptors() - before << " descriptors left for " << ours << " silent peers";
    for (int fd : silent) {
        close(fd);
    }
    EXPECT_EQ(countEvents(*serverEvents, ChannelConnected), 0u);
}

TEST(ChannelRobustness, TcpConnectSlowerThanTheHandshakeLimitFailsOnce)
{
    NsTest::ScopedLogger quiet(NsCommon::LogLevel0);
    int port = 0;
    const int server = NsTest::listenOnLoopbackPort(port, 0);
    // A full accept queue: the kernel drops further SYNs, so the connect waits for retries.
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address = NsTest::loopbackAddress(port);
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(fd);
    }
    // The first filler is established (in the accept queue); the queue is full from then on.
    ASSERT_TRUE(eventually([&] {
        pollfd connected{fillers.front(), POLLOUT, 0};
        return poll(&connected, 1, 0) == 1 && (connected.revents & POLLOUT) != 0;
    }));

    auto channel = std::make_shared<Channel>();
    auto events = std::make_shared<NsTest::RecordingObserver>();
    subscribeEvent(channel, events, "", AllEvents);
    channel->setHandshakeTimeout(300);
    std::thread connecting([&] { channel->connect(urlFor(port), "", ""); });
    EXPECT_TRUE(eventually([&] { return countEvents(*events, ChannelConnectFailed) == 1; }, 5s));
    close(server); // the next SYN retry is refused
    connecting.join();
    EXPECT_EQ(countEvents(*events, ChannelConnectFailed), 1u);
    channel->close(true);
    for (int fd : fillers) {
        close(fd);
    }
}

TEST(ChannelRobustness, ReleasedWithoutCloseLeavesNothingBehind)
{
    auto server = std::make_shared<Channel>();
    auto serverEvents = std::make_shared<NsTest::RecordingObserver>();
    subscribeEvent(server, serverEvents, "", AllEvents);
    const NsTest::ReservedLoopbackPort reserved;
    const int port = reserved.port();
    server->listen(ProtocolRtmp, static_cast<unsigned>(port));
    ASSERT_TRUE(eventually([&] { return countEvents(*serverEvents, Listening) == 1; }, 5s));
    const size_t threadsBefore = NsTest::threadBaseline();
    {
        auto client = std::make_shared<Channel>();
        auto events = std::make_shared<NsTest::RecordingObserver>();
        subscribeEvent(client, events, "", AllEvents);
        client->connect(urlFor(port), "", "");
        ASSERT_TRUE(eventually([&] { return countEvents(*events, ChannelConnected) == 1; }, 5s));
    } // released without close()
    // The server keeps its side; only the client's two I/O threads must go.
    EXPECT_TRUE(eventually([&] { return NsTest::runningThreads() <= threadsBefore + 2; }, 5s))
        << threadsBefore << " -> " << NsTest::runningThreads();
}

// Another thread closes the channel while connect runs, at a different moment in each round
// (before the transport exists, while the stack is set up, inside the TCP connect, after it):
// connect ends without touching the transport the close let go, reports at most one failure,
// and no connection outlives the close.
TEST(ChannelRobustness, ACloseOnAnotherThreadEndsTheConnectUnderWay)
{
    NsTest::ScopedLogger quiet(NsCommon::LogLevel0);
    NsTest::SilentLoopbackPeer peer;
    constexpr int kRounds = 300;
    for (int round = 0; round < kRounds; ++round) {
        auto channel = std::make_shared<Channel>();
        auto events = std::make_shared<NsTest::RecordingObserver>();
        subscribeEvent(channel, events, "", AllEvents);
        NsTest::connectWhileClosing(
            round, [&] { channel->connect(urlFor(peer.port()), "", ""); }, [&] { channel->close(true); });
        EXPECT_EQ(countEvents(*events, ChannelConnected), 0u) << "round " << round;
        EXPECT_LE(countEvents(*events, ChannelConnectFailed) + countEvents(*events, Disconnected), 1u)
            << "round " << round;
        EXPECT_FALSE(channel->isConnected()) << "round " << round;
    }
    // The handshake limit (30 s) would end a surviving connection; the close must end it now.
    EXPECT_TRUE(eventually([&] { return peer.openConnections() == 0; }, 10s))
        << peer.openConnections() << " connections outlived their close";
}
