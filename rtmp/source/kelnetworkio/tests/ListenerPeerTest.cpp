// The RTMP listener with loopback clients: announcing accepted connections, traffic through
// them, a port in use, and destruction while accept blocks, also from its own thread.

#include "CapturingLogger.h"
#include "NetworkTesting.h"
#include "PeerProcess.h"

#include "rtmp/ConnectionListener.h"
#include "rtmp/Exception.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace NsTest;

namespace {

// A listener on a free port with an observer of its events; NewConnection wires each
// connection to an echoing layer, as a server channel would.
struct ListenerUnderTest {
    // The port is read from the reservation while the struct is built, and members start in
    // declaration order, so `port` must stay declared after `reserved`.
    ReservedLoopbackPort reserved;
    int port = reserved.port();
    // The listener exists from construction but reports nothing until start() subscribes the
    // observer and calls Listen.
    std::shared_ptr<IConnectionListener> listener = createListener(ProtocolRtmp, ListenerStandard);
    std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
    std::mutex mutex;
    std::vector<std::shared_ptr<INetworkIO>> connections;
    std::vector<std::shared_ptr<TestLayer>> layers;
    std::atomic<bool> pushedDuringAnnouncement{false};

    bool start()
    {
        // The callback is set before subscribing and listening, so a NewConnection always finds it
        // in place.
        observer->onEvent = [this](EEventId id) {
            if (id == NewConnection) {
                adoptLatest();
            }
        };
        subscribeEvent(listener, observer, "", AllEvents);
        listener->Listen(static_cast<unsigned>(port));
        // start() is true only once exactly one Listening event is recorded; a listen that fails
        // makes it return false after eventually gives up.
        return eventually([&] { return countEvents(*observer, Listening) == 1; });
    }

    // Runs inside the observer's NewConnection callback. It takes the connection from the latest
    // recorded call and attaches an echoing layer before returning.
    void adoptLatest()
    {
        const auto call = observer->calls().back();
        auto connection = getPropertyValue<std::shared_ptr<INetworkIO>>(call.properties, PropNetworkIO);
        auto layer = std::make_shared<TestLayer>();
        // A weak pointer, because a shared_ptr captured in the layer's own onPush would keep the
        // layer alive through itself.
        std::weak_ptr<TestLayer> weakLayer = layer;
        // Shared, so the flag outlives this call for pushes that come later. It stays true until
        // the observer is about to return, and any push in that window marks
        // pushedDuringAnnouncement.
        auto announcing = std::make_shared<std::atomic<bool>>(true);
        layer->onPush = [this, weakLayer, announcing](const std::shared_ptr<IByteBuffer>& bytes) {
            pushedDuringAnnouncement = pushedDuringAnnouncement || announcing->load();
            if (auto echo = weakLayer.lock()) {
                echo->send(bufferOf({contentOf(bytes)}));
            }
        };
        layer->attach(connection);
        // The client's bytes are waiting already; none may arrive before the observers return.
        std::this_thread::sleep_for(50ms);
        announcing->store(false);
        // The vectors are filled from the thread that announces connections and read again in the
        // destructor.
        std::lock_guard<std::mutex> lock(mutex);
        connections.push_back(connection);
        layers.push_back(layer);
    }

    // The listener goes first, so no connection is adopted while the others are being
    // disconnected. The layers are released after these lines, with the members.
    ~ListenerUnderTest()
    {
        listener.reset();
        for (auto& connection : connections) {
            connection->Disconnect(false);
        }
    }
};

} // namespace

// The three clients each send 50000 patterned bytes and wait for their echo before the next one
// connects.
TEST(RtmpListener, AnnouncesEachLoopbackConnectionBeforeItsThreadsRun)
{
    ListenerUnderTest server;
    ASSERT_TRUE(server.start());
    const auto listening = server.observer->calls()[0];
    EXPECT_EQ(getPropertyValue<int>(listening.properties, PropPort), server.port);
    EXPECT_EQ(getPropertyValue<EProtocolId>(listening.properties, PropAcceptedProtocol), ProtocolRtmp);

    std::vector<UniqueFd> clients;
    for (unsigned i = 0; i < 3; ++i) {
        clients.push_back(connectToLoopback(server.port));
        ASSERT_TRUE(clients.back());
        const std::string hello = patternBytes(50000, i);
        ASSERT_EQ(send(clients.back().get(), hello.data(), hello.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(hello.size()));
        // The echo comes back only if the layer was attached and the connection both delivers
        // pushes and fetches what the layer queued.
        EXPECT_EQ(readAtLeast(clients.back().get(), hello.size()), hello);
    }
    EXPECT_EQ(countEvents(*server.observer, NewConnection), 3u);
    // No push reached a layer during the 50 ms its observer held the announcement open.
    EXPECT_FALSE(server.pushedDuringAnnouncement.load());
    for (const auto& call : server.observer->calls()) {
        if (call.id == NewConnection) {
            EXPECT_TRUE(getPropertyValue<std::shared_ptr<INetworkIO>>(call.properties, PropNetworkIO));
        }
    }
}

// A socket already listening on the port makes Listen fail. Exactly one call, ListenFailed, is
// recorded with the port and protocol, and Listening never is.
TEST(RtmpListener, APortInUseGivesListenFailed)
{
    int port = 0;
    UniqueFd holder = listenOnLoopback(port);
    ScopedLogger logger(NsCommon::LogError);
    auto listener = createListener(ProtocolRtmp, ListenerStandard);
    auto observer = std::make_shared<RecordingObserver>();
    subscribeEvent(listener, observer, "", AllEvents);
    listener->Listen(static_cast<unsigned>(port));
    ASSERT_TRUE(eventually([&] { return countEvents(*observer, ListenFailed) == 1; }));
    const auto calls = observer->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(getPropertyValue<int>(calls[0].properties, PropPort), port);
    EXPECT_EQ(getPropertyValue<EProtocolId>(calls[0].properties, PropAcceptedProtocol), ProtocolRtmp);
    ASSERT_TRUE(eventually([&] { return logger->count() >= 1; }));
    // rfind from position 0 is a prefix test, because the error code after the text depends on the
    // system.
    EXPECT_EQ(logger->records()[0].text.rfind("[RtmpConnectionListener]: Not able to bind socket with port " +
                                                  std::to_string(port) + ".Error Code ",
                                              0),
              0u);
}

TEST(RtmpListener, DestructionWhileBlockedInAcceptIsPromptAndLeavesNothing)
{
    const ReservedLoopbackPort reserved;
    const size_t descriptors = openDescriptors();
    const size_t threads = threadBaseline();
    auto listener = createListener(ProtocolRtmp, ListenerStandard);
    auto observer = std::make_shared<RecordingObserver>();
    subscribeEvent(listener, observer, "", AllEvents);
    listener->Listen(static_cast<unsigned>(reserved.port()));
    ASSERT_TRUE(eventually([&] { return countEvents(*observer, Listening) == 1; }));
    ASSERT_TRUE(eventually(otherThreadsBlocked)); // the accept thread waits in accept

    // The accept thread is blocked in accept, yet the reset must return within a second. The
    // thread and descriptor counts must be back at their baseline.
    const auto started = std::chrono::steady_clock::now();
    listener.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(runningThreads(), threads);
    EXPECT_EQ(openDescriptors(), descriptors);

    // A listener that never listened goes at once too.
    createListener(ProtocolRtmp, ListenerStandard).reset();
}

// The observer drops the only reference from inside the accept thread. Teardown has to finish
// without joining the thread it runs on.
TEST(RtmpListener, ReleasedOnItsOwnAcceptThreadItDoesNotWaitForItself)
{
    const size_t threads = threadBaseline();
    const ReservedLoopbackPort reserved;
    const int port = reserved.port();
    auto listener = createListener(ProtocolRtmp, ListenerStandard);
    auto observer = std::make_shared<RecordingObserver>();
    std::shared_ptr<INetworkIO> accepted;
    std::atomic<bool> released{false};
    observer->onEvent = [&](EEventId id) {
        if (id == NewConnection) {
            accepted = getPropertyValue<std::shared_ptr<INetworkIO>>(observer->calls().back().properties,
                                                                     PropNetworkIO);
            listener.reset(); // the last reference, released on the accept thread
            released = true;
        }
    };
    subscribeEvent(listener, observer, "", AllEvents);
    listener->Listen(static_cast<unsigned>(port));
    ASSERT_TRUE(eventually([&] { return countEvents(*observer, Listening) == 1; }));
    UniqueFd client = connectToLoopback(port);
    ASSERT_TRUE(eventually([&] { return released.load(); }));
    ASSERT_TRUE(accepted);
    accepted->Disconnect(false);
    // An empty read means the client saw the peer close the connection.
    EXPECT_EQ(readAtLeast(client.get(), 1, 5s), ""); // the accepted connection was closed
    EXPECT_TRUE(eventually([&] { return runningThreads() == threads; }));
    EXPECT_FALSE(connectToLoopback(port)); // nobody listens any more
}

// Only the first announcement throws. The listener logs the exception, drops that connection, and
// goes on accepting.
TEST(RtmpListener, AnObserverThatThrowsLosesOnlyThatConnection)
{
    ScopedLogger logger(NsCommon::LogError);
    const ReservedLoopbackPort reserved;
    const int port = reserved.port();
    auto listener = createListener(ProtocolRtmp, ListenerStandard);
    auto observer = std::make_shared<RecordingObserver>();
    std::atomic<int> announced{0};
    observer->onEvent = [&](EEventId id) {
        if (id == NewConnection && ++announced == 1) {
            throw Exception(12);
        }
    };
    subscribeEvent(listener, observer, "", AllEvents);
    listener->Listen(static_cast<unsigned>(port));
    ASSERT_TRUE(eventually([&] { return countEvents(*observer, Listening) == 1; }));

    UniqueFd first = connectToLoopback(port);
    EXPECT_EQ(readAtLeast(first.get(), 1, 5s), ""); // dropped
    UniqueFd second = connectToLoopback(port);
    ASSERT_TRUE(eventually([&] { return announced.load() == 2; }));
    // The logged text carries the exception's number, 12.
    bool logged = false;
    for (const auto& record : logger->records()) {
        logged |= record.text == "[RtmpConnectionListener]: Exception 12 encountered in ListenImpl()";
    }
    EXPECT_TRUE(logged);
    // The second connection was started without sink or pump; it goes when its peer does.
    second.reset();
}
