// Connections served by the process's I/O loops: thousands of them on the loops' threads alone,
// a peer that stops reading holding back only its own connection, a connection ended from
// inside its own callback, answers that a peer sends in small pieces arriving without the
// delayed acknowledgement in between, and a layer that asks to be fetched again later.

#include "NetworkTesting.h"
#include "posix/ConnectionIO.h"
#include "posix/IoLoopPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>

using namespace NsTest;

namespace {

// A connection to a loopback peer whose end the test holds.
struct LoopClient {
    std::shared_ptr<ConnectionIO> connection = std::make_shared<ConnectionIO>();
    std::shared_ptr<TestLayer> layer = std::make_shared<TestLayer>();
    std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
    UniqueFd peer;

    bool open(int listener, int port)
    {
        layer->attach(connection);
        subscribeEvent(connection, observer, "", AllEvents);
        connection->Connect("127.0.0.1", port, "", "");
        peer = acceptWithin(listener);
        return peer && countEvents(*observer, Connected) == 1;
    }
};

// A loopback listener the connections of a test connect to.
struct LoopListener {
    int port = 0;
    UniqueFd socket = listenOnLoopback(port);

    bool accept(LoopClient& client) { return socket && client.open(socket.get(), port); }
};

// Sends `bytes` to the peer socket and waits until the connection's layer has them all.
bool echoThroughLayer(LoopClient& client, const std::string& bytes)
{
    const size_t before = client.layer->received().size();
    if (send(client.peer.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
        return false;
    }
    return client.layer->waitForBytes(before + bytes.size(), 10s).size() == before + bytes.size();
}

} // namespace

TEST(ConnectionLoop, ThousandsOfConnectionsRunOnTheLoopThreadsAlone)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    constexpr size_t kConnections = 2000;
    if (limit.rlim_cur < 2 * kConnections + 100) {
        GTEST_SKIP() << "needs " << 2 * kConnections + 100 << " descriptors";
    }
    const size_t threads = threadBaseline();
    int port = 0;
    UniqueFd listener = listenOnLoopback(port);
    ASSERT_TRUE(listener);
    ::listen(listener.get(), 4096);
    std::vector<std::unique_ptr<LoopClient>> clients;
    for (size_t i = 0; i < kConnections; ++i) {
        clients.push_back(std::make_unique<LoopClient>());
        ASSERT_TRUE(clients.back()->open(listener.get(), port)) << "connection " << i;
    }
    EXPECT_LE(runningThreads(), threads + IoLoopPool::instance().size());

    // Every connection carries bytes both ways.
    for (size_t i = 0; i < kConnections; ++i) {
        clients[i]->layer->send(patternBytes(100, static_cast<unsigned>(i)));
        ASSERT_EQ(::send(clients[i]->peer.get(), "ping", 4, MSG_NOSIGNAL), 4);
    }
    for (size_t i = 0; i < kConnections; ++i) {
        ASSERT_EQ(readAtLeast(clients[i]->peer.get(), 100, 10s), patternBytes(100, static_cast<unsigned>(i)));
        ASSERT_EQ(clients[i]->layer->waitForBytes(4, 10s), "ping");
    }
    EXPECT_LE(runningThreads(), threads + IoLoopPool::instance().size());
    for (auto& client : clients) {
        client->connection->Disconnect(true);
    }
}

TEST(ConnectionLoop, APeerThatStopsReadingHoldsBackOnlyItsOwnConnection)
{
    LoopListener listener;
    LoopClient stalled;
    ASSERT_TRUE(listener.accept(stalled));
    // More healthy connections than loops, so that some share the stalled one's loop.
    std::vector<std::unique_ptr<LoopClient>> healthy;
    for (size_t i = 0; i < IoLoopPool::instance().size() + 1; ++i) {
        healthy.push_back(std::make_unique<LoopClient>());
        ASSERT_TRUE(listener.accept(*healthy.back()));
    }

    // Far more than the socket buffers hold.
    for (int i = 0; i < 64; ++i) {
        stalled.layer->send(patternBytes(256 * 1024, static_cast<unsigned>(i)));
    }
    // The rest keep their pace both ways while the stalled peer holds megabytes back.
    const auto started = std::chrono::steady_clock::now();
    for (unsigned round = 0; round < 50; ++round) {
        for (size_t i = 0; i < healthy.size(); ++i) {
            const std::string out = patternBytes(1000, round * 100 + static_cast<unsigned>(i));
            healthy[i]->layer->send(out);
            ASSERT_EQ(readAtLeast(healthy[i]->peer.get(), out.size(), 5s), out) << "round " << round;
            ASSERT_TRUE(echoThroughLayer(*healthy[i], "x")) << "round " << round;
        }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_EQ(countEvents(*stalled.observer, Disconnected), 0u);

    // Once its peer reads again, the stalled connection delivers everything in order.
    std::string expected;
    for (int i = 0; i < 64; ++i) {
        expected += patternBytes(256 * 1024, static_cast<unsigned>(i));
    }
    const std::string delivered = readAtLeast(stalled.peer.get(), expected.size(), 60s);
    EXPECT_EQ(delivered.size(), expected.size());
    EXPECT_TRUE(delivered == expected);
    for (auto& client : healthy) {
        client->connection->Disconnect(false);
    }
    stalled.connection->Disconnect(false);
}

TEST(ConnectionLoop, ClosedFromInsideItsOwnCallback)
{
    struct Case {
        const char* name;
        bool closeNow;
    };
    for (const Case& test : {Case{"disconnect now", true}, Case{"disconnect after queued bytes", false}}) {
        SCOPED_TRACE(test.name);
        const size_t descriptors = openDescriptors();
        int port = 0;
        UniqueFd listener = listenOnLoopback(port);
        {
            LoopClient client;
            std::weak_ptr<ConnectionIO> weak = client.connection;
            std::atomic<int> pushes{0};
            client.layer->onPush = [&, weak](const std::shared_ptr<IByteBuffer>&) {
                if (++pushes == 1) {
                    if (auto connection = weak.lock()) {
                        // Queued from the callback, then the end is asked for on the same thread.
                        client.layer->send("bye");
                        connection->Disconnect(test.closeNow);
                    }
                }
            };
            ASSERT_TRUE(client.open(listener.get(), port));
            ASSERT_EQ(send(client.peer.get(), "first", 5, MSG_NOSIGNAL), 5);
            ASSERT_TRUE(eventually([&] { return pushes.load() == 1; }));
            // The peer sees the end; nothing more is handed up after the Disconnect.
            const std::string seen = readAtLeast(client.peer.get(), 100, 5s);
            EXPECT_TRUE(seen.empty() || seen == "bye") << seen;
            send(client.peer.get(), "second", 6, MSG_NOSIGNAL);
            EXPECT_EQ(pushes.load(), 1);
            EXPECT_EQ(countEvents(*client.observer, Disconnected), 0u);

            const auto started = std::chrono::steady_clock::now();
            client.connection->Disconnect(false);
            EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
            EXPECT_EQ(client.connection->state(), StreamConnection::StateDisconnected);
        }
        listener.reset();
        EXPECT_EQ(openDescriptors(), descriptors);
    }
}

TEST(ConnectionLoop, AnAnswerInSmallPiecesDoesNotWaitForTheDelayedAcknowledgement)
{
    // Request and answer, as while a session starts: the peer (with Nagle's algorithm, as servers
    // often keep it) writes its answer in two small pieces and holds the second until the first is
    // acknowledged. Acknowledging only after the kernel's delay (40 ms or more) would stall every
    // exchange that long.
    LoopListener listener;
    LoopClient client;
    ASSERT_TRUE(listener.accept(client));
    const int off = 0;
    ::setsockopt(client.peer.get(), IPPROTO_TCP, TCP_NODELAY, &off, sizeof off);
    std::vector<std::chrono::steady_clock::duration> exchanges;
    for (int round = 0; round < 20; ++round) {
        const size_t before = client.layer->received().size();
        const auto asked = std::chrono::steady_clock::now();
        client.layer->send("q");
        ASSERT_EQ(readAtLeast(client.peer.get(), 1, 5s), "q");
        ASSERT_EQ(::send(client.peer.get(), "first piece", 11, MSG_NOSIGNAL), 11);
        ASSERT_EQ(::send(client.peer.get(), "second piece", 12, MSG_NOSIGNAL), 12);
        ASSERT_EQ(client.layer->waitForBytes(before + 23, 5s).size(), before + 23);
        exchanges.push_back(std::chrono::steady_clock::now() - asked);
    }
    std::sort(exchanges.begin(), exchanges.end());
    const auto median = exchanges[exchanges.size() / 2];
    EXPECT_LT(median, 20ms) << std::chrono::duration_cast<std::chrono::microseconds>(median).count() << " us";
    client.connection->Disconnect(true);
}

TEST(ConnectionLoop, ALayerThatAsksToBeFetchedLaterIsFetchedAgainWithoutAWakeUp)
{
    LoopListener listener;
    LoopClient client;
    ASSERT_TRUE(listener.accept(client));
    const auto until = std::chrono::steady_clock::now() + 300ms;
    client.layer->holdUntil(until);
    // The one DataReady comes while the bytes are held; the loop's timer makes the next pass.
    client.layer->send("held back");
    EXPECT_EQ(readAtLeast(client.peer.get(), 9, 10s), "held back");
    EXPECT_GE(std::chrono::steady_clock::now(), until);
    client.connection->Disconnect(false);
}
