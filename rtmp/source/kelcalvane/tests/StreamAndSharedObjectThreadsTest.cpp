// Where threads meet in streams and shared objects: the caller's thread against the connection's
// reading thread, several clients' reading threads against one server object, and sinks that
// call back into their object.

#include "SharedObjectTesting.h"
#include "StreamTesting.h"
#include "TempDir.h"

#include <cstring>
#include <gtest/gtest.h>
#include <thread>

using namespace NsTest;

namespace {

const std::string x = encode(std::string("x"));
const std::string y = encode(std::string("y"));
// Iterations per thread; the server test's client threads run a fifth of this, 100 rounds each.
constexpr int kRounds = 500;

// A sink that asks its object about itself from inside every notification.
class ReentrantSink final : public InertSharedObjectSink {
public:
    // Runs on whichever thread delivers server events and calls back into the same object; the
    // test hangs if a notification cannot call its object.
    void onSync(std::shared_ptr<TSyncList>) override
    {
        if (auto target = object.lock()) {
            counted += target->getPropertyCount();
            target->getProperty("a");
        }
    }
    // Weak, so the sink never keeps its object alive; once the object is gone onSync does nothing.
    std::weak_ptr<ISharedObject> object;
    // Atomic, because onSync adds to it on the reader thread while the test thread reads it.
    std::atomic<unsigned> counted{0};
};

} // namespace

TEST(SharedObjectThreads, ClientObjectUsedWhileServerEventsArrive)
{
    registerRtmpProtocols();
    auto channel = std::make_shared<FakeChannel>();
    auto sink = std::make_shared<ReentrantSink>();
    auto host = createSharedObjectHost("");
    auto object = NsCommon::queryAs<IClientSideSharedObject>(host->createSharedObject("room", false, sink, false),
                                                             IID_IClientSideSharedObject);
    sink->object = object;
    object->setChannel(channel);
    ASSERT_TRUE(object->connect());
    // The reader plays the connection's thread. Each round brings a full server message, with
    // Clear instead of Change for c on every seventh round: rounds 0, 7, 14 and so on.
    std::thread reader([&] {
        for (int i = 0; i < kRounds; ++i) {
            object->onServerEvents(container("room", i, 0,
                                             {event(kSharedObjectEvent_UseSuccess), event(kSharedObjectEvent_Change, "a", x),
                                              success("b"), event(kSharedObjectEvent_SendMsg, "m", y),
                                              event(i % 7 == 0 ? kSharedObjectEvent_Clear : kSharedObjectEvent_Change,
                                                    "c", y)}));
        }
    });
    // Meanwhile the caller's thread sets and reads properties, and every 50 rounds closes and
    // reconnects, so some events arrive while the object is closed.
    for (int i = 0; i < kRounds; ++i) {
        object->setProperty("b", input(i % 2 ? x : y));
        object->getPropertyName(static_cast<unsigned>(i % 3));
        object->getProperty("a");
        if (i % 50 == 0) {
            object->close();
            object->connect();
        }
    }
    reader.join();
    // At least one notification reached the sink, and its nested calls returned.
    EXPECT_GT(sink->counted.load(), 0u);

    // The object is whole afterwards: it takes in the server's state and reports it.
    object->close();
    // After a fresh connect, one more UseSuccess with a change must still update a and notify the
    // sink.
    ASSERT_TRUE(object->connect());
    const unsigned countedBefore = sink->counted.load();
    object->onServerEvents(container("room", kRounds, 0,
                                     {event(kSharedObjectEvent_UseSuccess), event(kSharedObjectEvent_Change, "a", y)}));
    EXPECT_EQ(contentOf(object->getProperty("a")), y);
    EXPECT_GT(sink->counted.load(), countedBefore);
}

TEST(SharedObjectThreads, ServerObjectServesClientsOnTheirOwnThreads)
{
    registerRtmpProtocols();
    TempDir folder;
    auto host = createSharedObjectHost(folder.path());
    auto object = NsCommon::queryAs<IServerSideSharedObject>(host->createSharedObject("room", true, {}, true),
                                                             IID_IServerSideSharedObject);
    // Each client thread has its own channel and repeats Use, one message with a change, a send
    // and a removal, then Release; the three threads differ only in the property they change.
    auto client = [&](const std::string& property) {
        auto channel = std::make_shared<FakeChannel>();
        for (int i = 0; i < kRounds / 5; ++i) {
            object->processSlotEvents(container("room", 0, 2, {event(kSharedObjectEvent_Use)}), channel);
            object->processSlotEvents(
                container("room", 1000000, 2,
                          {event(kSharedObjectEvent_RequestChange, property, i % 2 ? x : y),
                           event(kSharedObjectEvent_SendMsg, "m", x), event(kSharedObjectEvent_RequestRemove, "z", "")}),
                channel);
            object->processSlotEvents(container("room", 0, 2, {event(kSharedObjectEvent_Release)}), channel);
        }
        object->releaseClient(channel);
    };
    std::thread alice(client, "a");
    std::thread bob(client, "b");
    std::thread carol(client, "c");
    // The test's own thread sets own0 to own99 while the clients run.
    for (int i = 0; i < kRounds / 5; ++i) {
        object->setProperty("own" + std::to_string(i), input(x));
        object->getProperty("a");
    }
    alice.join();
    bob.join();
    carol.join();
    // One more visit saves what was set meanwhile.
    auto last = std::make_shared<FakeChannel>();
    object->processSlotEvents(container("room", 0, 2, {event(kSharedObjectEvent_Use)}), last);
    object->releaseClient(last);
    // What the file holds is the object's last state.
    auto reloaded = NsCommon::queryAs<IServerSideSharedObject>(
        createSharedObjectHost(folder.path())->createSharedObject("room", true, {}, true), IID_IServerSideSharedObject);
    for (const char* name : {"a", "b", "c", "own0"}) {
        ASSERT_NE(reloaded->getProperty(name), nullptr) << name;
        EXPECT_TRUE(reloaded->getProperty(name)->equals(object->getProperty(name))) << name;
    }
}

TEST(SharedObjectThreads, HostUsedFromSeveralThreads)
{
    auto host = createSharedObjectHost("");
    // Each worker cycles the names so0 to so9, alternating persistence every round, and makes a
    // server-side object when (i + seed) % 3 is 0. For seed 5 at round 2 that is "so7", persistent
    // and client-side. Every fourth round it removes what it finds, so creates, finds and removals
    // of the same keys overlap across threads.
    auto worker = [&](int seed) {
        for (int i = 0; i < kRounds; ++i) {
            const std::string name = "so" + std::to_string((i + seed) % 10);
            if (auto made = host->createSharedObject(name, i % 2 == 0, {}, (i + seed) % 3 == 0)) {
                host->addSubscription(made, made);
            }
            if (auto found = host->findSharedObject(name, i % 2 == 0)) {
                host->getSubscriptions(found);
                if (i % 4 == 0) {
                    host->removeSubscriptions(found);
                    host->removeSharedObject(found);
                }
            }
        }
    };
    // Seeds 0, 5 and 3 offset the names, so the three threads reach the same keys at different
    // moments; the third worker runs on the test's own thread.
    std::thread first(worker, 0);
    std::thread second(worker, 5);
    worker(3);
    first.join();
    second.join();

    // The host is whole afterwards: what it makes it finds, what it removes it no longer has.
    for (int i = 0; i < 10; ++i) {
        const std::string name = "so" + std::to_string(i);
        // Only transient keys are checked; a leftover is removed first so every name can be made
        // afresh.
        if (auto left = host->findSharedObject(name, false)) {
            host->removeSubscriptions(left);
            EXPECT_TRUE(host->removeSharedObject(left)) << name;
        }
        auto made = host->createSharedObject(name, false, {}, false);
        ASSERT_TRUE(made) << name;
        EXPECT_EQ(host->findSharedObject(name, false), made) << name;
        EXPECT_TRUE(host->getSubscriptions(made).empty()) << name;
        host->removeSubscriptions(made);
        host->removeSharedObject(made);
        EXPECT_EQ(host->findSharedObject(name, false), nullptr) << name;
    }
}

TEST(NetStreamThreads, SendingWhileMediaArrives)
{
    auto subChannel = std::make_shared<RecordingSubChannel>();
    auto sink = std::make_shared<RecordingStreamSink>();
    auto stream = createNetStream(subChannel, sink, false);
    // An encoded empty object and 1.0 are copied into a malloc'd buffer and given to onResult as
    // the stream's result.
    const std::string values = encode(TAmfObjectPtr()) + encode(1.0);
    auto* answer = static_cast<char*>(std::malloc(values.size()));
    std::memcpy(answer, values.data(), values.size());
    NsCommon::queryAs<IResultObserver>(stream, IID_IResultObserver)
        ->onResult(kCommandResponseResult, answer, static_cast<unsigned>(values.size()));
    // The reader delivers media with timestamps 0 to 499, audio on odd rounds and video on even
    // ones, each followed by a cue-point data message.
    std::thread reader([&] {
        for (int i = 0; i < kRounds; ++i) {
            subChannel->deliver(i % 2 ? Audio : Video, "m", static_cast<unsigned>(i));
            subChannel->deliver(Amf0Data, encode(std::string("onCuePoint")) + encode(1.0));
        }
    });
    // The caller's thread toggles pausing, changes which kind of message it wants, and seeks while
    // deliveries run.
    for (int i = 0; i < kRounds; ++i) {
        stream->pause(i % 2 == 0);
        stream->receiveMedia(i % 3 ? Audio : Amf0Data, i % 2 == 0);
        stream->seek(i);
        stream->getStreamId();
    }
    reader.join();
    // Every message either reached the sink or was held back while paused or unwanted; none
    // arrived twice or out of order.
    const auto media = sink->media();
    EXPECT_LE(media.size(), static_cast<size_t>(kRounds));
    // Strictly rising timestamps rule out both duplicates and reordering.
    for (size_t i = 1; i < media.size(); ++i) {
        EXPECT_LT(media[i - 1].timestamp, media[i].timestamp);
    }
    // After deleteStream the stream refuses pause, and its last two sub-channel actions are the
    // deleteStream send followed by unregistering.
    stream->deleteStream();
    EXPECT_FALSE(stream->pause(true));
    const auto actions = subChannel->actions();
    ASSERT_GE(actions.size(), 2u);
    EXPECT_EQ(actions[actions.size() - 2], "send deleteStream");
    EXPECT_EQ(actions.back(), "unregister");
}
