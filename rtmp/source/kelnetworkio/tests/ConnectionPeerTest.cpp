// The plain TCP connection against loopback peers made by the test: traffic, the ends of a
// connection, Disconnect from every kind of thread, and what is left after release.

#include "CapturingLogger.h"
#include "NetworkTesting.h"
#include "posix/ConnectionIO.h"
#include "posix/IoLoopPool.h"

#include "rtmp/Exception.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sys/ioctl.h>
#include <unistd.h>
#include <future>

using namespace NsTest;

namespace {

// A client connection to a raw loopback peer, with its layer and an observer of its events.
struct ClientUnderTest {
    std::shared_ptr<ConnectionIO> connection = std::make_shared<ConnectionIO>();
    std::shared_ptr<TestLayer> layer = std::make_shared<TestLayer>();
    std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
    UniqueFd peer;
    std::atomic<int> fetches{0};
    std::atomic<pid_t> fetchedOn{0}; // the writer's thread

    // Connects to a fresh loopback listener and accepts the peer end.
    bool open()
    {
        int port = 0;
        UniqueFd listener = listenOnLoopback(port);
        layer->onFetch = [this, next = layer->onFetch] {
            fetchedOn.store(gettid());
            ++fetches;
            if (next) {
                next();
            }
        };
        layer->attach(connection);
        subscribeEvent(connection, observer, "", AllEvents);
        connection->Connect("127.0.0.1", port, "", "");
        peer = acceptWithin(listener.get());
        return peer && countEvents(*observer, Connected) == 1;
    }

    // Queues far more than a peer that does not read can take; true once the writer is
    // blocked in its send.
    bool blockTheWriter()
    {
        int small = 4096;
        setsockopt(peer.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        connection->SetOutputBuffer(4096, 1);
        for (int i = 0; i < 64; ++i) {
            layer->send(patternBytes(256 * 1024, static_cast<unsigned>(i)));
        }
        // Bytes have reached the peer and the writer sleeps: with far more to send, it sleeps in
        // its send.
        return eventually([&] {
            int arrived = 0;
            return fetches.load() > 1 && ioctl(peer.get(), FIONREAD, &arrived) == 0 && arrived > 0 &&
                   threadIsBlocked(fetchedOn.load());
        });
    }
};

void resetPeer(int fd)
{
    const linger abortive{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

} // namespace

TEST(ConnectionPeer, CarriesBytesBothWaysAndEndsWithOneDisconnectedWhenThePeerCloses)
{
    const size_t descriptors = openDescriptors();
    const size_t threads = threadBaseline();
    {
        ClientUnderTest c;
        std::atomic<std::thread::id> firedOn{};
        c.observer->onEvent = [&](EEventId id) {
            if (id == Disconnected) {
                firedOn = std::this_thread::get_id();
            }
        };
        ASSERT_TRUE(c.open());

        const std::string out = patternBytes(300000, 1);
        for (size_t offset = 0; offset < out.size(); offset += 7000) {
            c.layer->send(out.substr(offset, 7000));
        }
        EXPECT_EQ(readAtLeast(c.peer.get(), out.size()), out);

        const std::string in = patternBytes(200000, 2);
        ASSERT_EQ(send(c.peer.get(), in.data(), in.size(), MSG_NOSIGNAL), static_cast<ssize_t>(in.size()));
        EXPECT_EQ(c.layer->waitForBytes(in.size()), in);

        c.peer.reset();
        ASSERT_TRUE(eventually([&] { return countEvents(*c.observer, Disconnected) == 1; }));
        EXPECT_NE(firedOn.load(), std::this_thread::get_id());
        EXPECT_EQ(c.connection->state(), StreamConnection::StateClosing);

        const auto started = std::chrono::steady_clock::now();
        c.connection->Disconnect(false);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
        EXPECT_EQ(c.connection->state(), StreamConnection::StateDisconnected);
        EXPECT_EQ(countEvents(*c.observer, Disconnected), 1u);
    }
    EXPECT_EQ(openDescriptors(), descriptors);
    EXPECT_TRUE(eventually([&] { return runningThreads() == threads; }));
}

TEST(ConnectionPeer, DisconnectFromTheDisconnectedObserverDoesNotWaitForItself)
{
    const size_t descriptors = openDescriptors();
    const size_t threads = threadBaseline();
    {
        ClientUnderTest c;
        std::weak_ptr<ConnectionIO> weak = c.connection;
        std::atomic<bool> returned{false};
        c.observer->onEvent = [&](EEventId id) {
            if (id == Disconnected) {
                if (auto connection = weak.lock()) {
                    connection->Disconnect(false);
                    connection->Disconnect(true);
                }
                returned = true;
            }
        };
        ASSERT_TRUE(c.open());
        c.peer.reset();
        EXPECT_TRUE(eventually([&] { return returned.load(); }));
        c.connection->Disconnect(false);
        EXPECT_EQ(c.connection->state(), StreamConnection::StateDisconnected);
    }
    EXPECT_TRUE(eventually([&] { return runningThreads() == threads && openDescriptors() == descriptors; }));
}

TEST(ConnectionPeer, ReleasedAfterDisconnectOnItsOwnThreadLeavesNothingBehind)
{
    const size_t descriptors = openDescriptors();
    const size_t threads = threadBaseline();
    {
        ClientUnderTest c;
        std::weak_ptr<ConnectionIO> weak = c.connection;
        c.observer->onEvent = [weak](EEventId id) {
            if (id == Disconnected) {
                if (auto connection = weak.lock()) {
                    connection->Disconnect(false);
                }
            }
        };
        ASSERT_TRUE(c.open());
        c.connection.reset(); // only the connection's own threads hold it now
        c.peer.reset();
    }
    EXPECT_TRUE(eventually([&] { return runningThreads() == threads && openDescriptors() == descriptors; }));
}

TEST(ConnectionPeer, DisconnectNowBreaksASendToAPeerThatDoesNotRead)
{
    ClientUnderTest c;
    ASSERT_TRUE(c.open());
    ASSERT_TRUE(c.blockTheWriter());

    const auto started = std::chrono::steady_clock::now();
    c.connection->Disconnect(true);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(c.connection->state(), StreamConnection::StateDisconnected);
    EXPECT_EQ(countEvents(*c.observer, Disconnected), 0u);
}

TEST(ConnectionPeer, DisconnectGivesUpDrainingToAPeerThatDoesNotReadAfterItsLimit)
{
    ClientUnderTest c;
    ASSERT_TRUE(c.open());
    ASSERT_TRUE(c.blockTheWriter());

    ScopedLogger logger(NsCommon::LogError);
    auto disconnecting = std::async(std::launch::async, [&] { c.connection->Disconnect(false); });
    const auto limit = std::chrono::milliseconds(StreamConnection::kDrainLimitMs);
    const bool returned = disconnecting.wait_for(limit + 5s) == std::future_status::ready;
    if (!returned) {
        c.peer.reset(); // unread bytes make the close a reset, which frees the writer
    }
    ASSERT_TRUE(returned);
    EXPECT_EQ(c.connection->state(), StreamConnection::StateDisconnected);
    EXPECT_EQ(logger->count(), 1u);
}

// A Disconnect from another thread whose drain gives up leaves the rest of the end (the timers,
// TransportEnded) to the connection's loop; the owner may let go as soon as Disconnect returns,
// and the end still reaches the observers, which count on it to give back what was queued.
TEST(ConnectionPeer, TheEndOfADisconnectThatGaveUpIsReportedWhenTheOwnerLetsGoAtOnce)
{
    ClientUnderTest c;
    ASSERT_TRUE(c.open());
    auto logger = std::make_shared<CapturingLogger>();
    ScopedLogger installed(logger, NsCommon::LogError);
    struct Holds {
        std::promise<void> letGo;
        std::shared_future<void> ownerLetGo = letGo.get_future().share();
        std::atomic<size_t> released{0};
    };
    auto holds = std::make_shared<Holds>();
    const pid_t disconnecting = gettid();
    // Disconnect waits for its loop's next pass once it has given up the drain: it has written
    // its line and stays blocked.
    const auto waitsForThePass = [logger, disconnecting] {
        return logger->countContaining("could not send its bytes") == 1 && threadStaysBlocked(disconnecting);
    };
    // Each I/O thread is held, so that the drain gives up, until Disconnect waits for that pass;
    // the pass runs, Disconnect returns, and the pass after it (which runs what Disconnect left
    // to the loop) waits until the owner has let go.
    IoLoopPool& loops = IoLoopPool::instance();
    for (size_t i = 0; i < loops.size(); ++i) {
        IoLoop& loop = loops.next();
        loop.post([&loop, holds, waitsForThePass] {
            eventually(waitsForThePass, 30s);
            loop.post([holds] {
                holds->ownerLetGo.wait_for(30s);
                ++holds->released;
            });
        });
    }
    c.connection->Disconnect(false);
    EXPECT_EQ(c.connection->state(), StreamConnection::StateDisconnected);
    c.connection.reset();
    holds->letGo.set_value();
    ASSERT_TRUE(eventually([&] { return holds->released.load() == loops.size(); }, 40s));
    EXPECT_TRUE(eventually([&] { return countEvents(*c.observer, TransportEnded) == 1; }));
    EXPECT_EQ(countEvents(*c.observer, Disconnected), 0u);
}

// A connection that already holds a socket refuses the one its Connect made, and closes it: a
// Disconnect from then on must not reach that number, which may be another socket's by then.
TEST(ConnectionPeer, ASocketRefusedByItsConnectionIsOutOfADisconnectsReach)
{
    int port = 0;
    UniqueFd listener = listenOnLoopback(port);
    ASSERT_TRUE(listener);
    auto connection = std::make_shared<ConnectionIO>();
    ASSERT_TRUE(connection->AdoptSocket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
    auto observer = std::make_shared<RecordingObserver>();
    int pair[2] = {-1, -1};
    observer->onEvent = [&](EEventId id) {
        if (id == ConnectFailed) {
            // Both sockets of the connection are closed by now: their numbers come back here.
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
            connection->Disconnect(true);
        }
    };
    subscribeEvent(connection, observer, "", AllEvents);
    {
        ScopedLogger quiet(NsCommon::LogLevel0);
        connection->Connect("127.0.0.1", port, "", "");
    }
    ASSERT_EQ(countEvents(*observer, ConnectFailed), 1u);
    EXPECT_EQ(countEvents(*observer, Connected), 0u);
    UniqueFd first(pair[0]);
    UniqueFd second(pair[1]);
    ASSERT_TRUE(first && second);
    // The pair still carries bytes both ways.
    char byte = 0;
    EXPECT_EQ(send(first.get(), "x", 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(recv(second.get(), &byte, 1, MSG_DONTWAIT), 1);
    EXPECT_EQ(send(second.get(), "y", 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(recv(first.get(), &byte, 1, MSG_DONTWAIT), 1);
}

TEST(ConnectionPeer, BytesForASinkThatIsGoneEndTheConnectionWithOneDisconnected)
{
    ClientUnderTest c;
    ASSERT_TRUE(c.open());
    c.connection->SetBytesSink(std::weak_ptr<IBytesSink>());
    ASSERT_EQ(send(c.peer.get(), "abc", 3, MSG_NOSIGNAL), 3);
    EXPECT_TRUE(eventually([&] { return countEvents(*c.observer, Disconnected) == 1; }));
    EXPECT_EQ(c.connection->state(), StreamConnection::StateClosing);
    // The writer has ended with the reader, so nothing is left to wait for.
    const auto started = std::chrono::steady_clock::now();
    c.connection->Disconnect(false);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(countEvents(*c.observer, Disconnected), 1u);
}

TEST(ConnectionPeer, APeerResetDuringWritesEndsOnlyThatConnection)
{
    ClientUnderTest c;
    ASSERT_TRUE(c.open());
    resetPeer(c.peer.get());
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (unsigned i = 0; !stop && i < 2000; ++i) {
            c.layer->send(patternBytes(16384, i));
            std::this_thread::sleep_for(1ms);
        }
    });
    EXPECT_TRUE(eventually([&] { return c.fetches.load() > 1; })); // the writes are under way
    c.peer.reset(); // RST
    EXPECT_TRUE(eventually([&] { return countEvents(*c.observer, Disconnected) == 1; }));
    stop = true;
    writer.join();
    c.connection->Disconnect(false);
    EXPECT_EQ(countEvents(*c.observer, Disconnected), 1u);
}

TEST(ConnectionPeer, AnExceptionFromTheLayerAboveEndsOnlyThatConnection)
{
    struct Case {
        const char* name;
        bool inPush;
        std::function<void()> thrower;
    };
    const Case cases[] = {
        {"sdk exception in push", true, [] { throw Exception(21); }},
        {"out of memory in push", true, [] { throw "Out of Memory"; }},
        {"std exception in fetch", false, [] { throw std::runtime_error("broken"); }},
        {"sdk exception in fetch", false, [] { throw Exception(13); }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ScopedLogger logger(NsCommon::LogError);
        ClientUnderTest c;
        if (testCase.inPush) {
            c.layer->onPush = [&](const std::shared_ptr<IByteBuffer>&) { testCase.thrower(); };
        } else {
            c.layer->onFetch = testCase.thrower;
        }
        ASSERT_TRUE(c.open());
        if (testCase.inPush) {
            ASSERT_EQ(send(c.peer.get(), "x", 1, MSG_NOSIGNAL), 1);
        } else {
            c.layer->send("x");
        }
        EXPECT_TRUE(eventually([&] { return countEvents(*c.observer, Disconnected) == 1; }));
        // The peer sees the connection end.
        EXPECT_EQ(readAtLeast(c.peer.get(), 1, 5s), "");
        c.connection->Disconnect(false);
        EXPECT_EQ(countEvents(*c.observer, Disconnected), 1u);
        EXPECT_GE(logger->count(), 1u);
    }
}

// A connect that hangs, in the TCP connect (the listener's accept queue is full) or in the TLS
// handshake (the listener's kernel takes the connection and nobody answers), ends at once when
// another thread disconnects: one ConnectFailed and nothing left open, long before its limits.
TEST(ConnectionPeer, ADisconnectFromAnotherThreadEndsAConnectThatHangs)
{
    for (const EProtocolId protocol : {ProtocolRtmp, ProtocolRtmps}) {
        SCOPED_TRACE(protocol == ProtocolRtmps ? "TLS handshake hangs" : "TCP connect hangs");
        int port = 0;
        UniqueFd listener = listenOnLoopback(port);
        ASSERT_TRUE(listener);
        UniqueFd filler;
        if (protocol == ProtocolRtmp) {
            // A backlog of 0 queues one connection: the filler's.
            ASSERT_EQ(listen(listener.get(), 0), 0);
            filler = connectToLoopback(port);
            ASSERT_TRUE(filler);
        }
        const size_t descriptors = openDescriptors();
        auto connection = createNetworkIO(protocol, NetworkIOStream);
        auto observer = std::make_shared<RecordingObserver>();
        subscribeEvent(connection, observer, "", AllEvents);
        std::atomic<pid_t> connecting{0};
        auto connected = std::async(std::launch::async, [&] {
            connecting.store(gettid());
            connection->Connect("127.0.0.1", port, "", "");
        });
        ASSERT_TRUE(eventually([&] { return connecting.load() != 0 && threadIsBlocked(connecting.load()); }));

        connection->Disconnect(true);
        const bool ended = connected.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (!ended) {
            // Lets the hanging connect fail, so that the test can end.
            listener.reset();
            filler.reset();
        }
        ASSERT_TRUE(ended) << "the connect still hangs";
        EXPECT_EQ(countEvents(*observer, ConnectFailed), 1u);
        EXPECT_EQ(countEvents(*observer, Connected), 0u);
        EXPECT_EQ(openDescriptors(), descriptors);
    }
}

TEST(ConnectionPeer, DisconnectFromManyThreadsAtOnce)
{
    const size_t threads = threadBaseline();
    ClientUnderTest c;
    std::weak_ptr<ConnectionIO> weak = c.connection;
    c.observer->onEvent = [weak](EEventId id) {
        if (id == Disconnected) {
            if (auto connection = weak.lock()) {
                connection->Disconnect(false);
            }
        }
    };
    ASSERT_TRUE(c.open());
    for (int i = 0; i < 50; ++i) {
        c.layer->send(patternBytes(4000, static_cast<unsigned>(i)));
    }
    std::vector<std::future<void>> callers;
    for (int i = 0; i < 4; ++i) {
        callers.push_back(std::async(std::launch::async, [&c, i] { c.connection->Disconnect(i % 2 == 0); }));
    }
    c.peer.reset();
    for (auto& caller : callers) {
        EXPECT_EQ(caller.wait_for(10s), std::future_status::ready);
    }
    c.connection->Disconnect(false);
    EXPECT_EQ(c.connection->state(), StreamConnection::StateDisconnected);
    EXPECT_LE(countEvents(*c.observer, Disconnected), 1u);
    EXPECT_TRUE(eventually([&] { return runningThreads() == threads; }));
}

TEST(ConnectionPeer, KeepAliveAndSendTimeoutApplyToTheSocket)
{
    ClientUnderTest c;
    ASSERT_TRUE(c.open());
    EXPECT_TRUE(c.connection->SetKeepAlive(30));
    EXPECT_TRUE(c.connection->SetSendTimeout(5));
    c.connection->SetOutputBuffer(65536, 1);
    EXPECT_GE(c.connection->GetOutputBuffer(1), 65536u); // Linux reports the doubled size
    c.connection->Disconnect(false);

    ScopedLogger logger(NsCommon::LogError);
    EXPECT_FALSE(c.connection->SetKeepAlive(30)); // no socket any more
    EXPECT_FALSE(c.connection->SetSendTimeout(5));
    EXPECT_EQ(logger->count(), 2u);
}
