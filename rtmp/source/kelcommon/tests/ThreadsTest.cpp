// Where threads meet: locks, events, SDK threads, observers and loggers used concurrently.

#include "CapturingLogger.h"
#include "EventTesting.h"
#include "TestWaits.h"

#include "rtmp/Exception.h"
#include "rtmp/Mutex.h"
#include "rtmp/Platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

TEST(ThreadsMutex, RecursiveLockHeldUntilLastUnlock)
{
    auto mutex = Synchronizer::NewMutex();
    std::atomic<bool> otherHasIt{false};
    std::atomic<pid_t> otherThread{0};
    // Locked twice and unlocked once, the mutex stays held by this thread, so the other thread
    // must block until the second unlock.
    mutex->lock();
    mutex->lock();
    mutex->unlock();
    std::thread other([&] {
        otherThread = gettid();
        ScopedMutexLock lock(mutex);
        otherHasIt = true;
    });
    // The other thread comes to the lock and sleeps there: it is still held once.
    EXPECT_TRUE(NsTest::eventually([&] { return otherThread.load() != 0 && NsTest::threadIsBlocked(otherThread); }));
    EXPECT_FALSE(otherHasIt.load());
    // The last unlock releases it, so the other thread can take it and finish.
    mutex->unlock();
    other.join();
    EXPECT_TRUE(otherHasIt.load());
}

TEST(ThreadsEvent, SetWakesAWaiterOnAnotherThread)
{
    auto event = Platform::Event::CreateEvt();
    std::atomic<bool> woke{false};
    std::atomic<pid_t> waiterThread{0};
    std::thread waiter([&] {
        waiterThread = gettid();
        woke = Platform::Event::WaitForEventSignalled(event, 0xFFFFFFFFu);
    });
    // Waiting until the waiter sleeps in its wait makes SetEvent come after the wait has begun,
    // not before it.
    EXPECT_TRUE(NsTest::eventually([&] { return waiterThread.load() != 0 && NsTest::threadIsBlocked(waiterThread); }));
    Platform::Event::SetEvent(event);
    waiter.join();
    EXPECT_TRUE(woke.load());
    Platform::Event::Close(event);
}

namespace {

// Throws a different kind of exception for 0 to 3, and 17 for any other value; each is expected to
// end only its own thread and log one error, four in all.
unsigned throwingBody(void* what)
{
    switch (*static_cast<int*>(what)) {
    case 0: throw Exception(4);
    case 1: throw "Out of Memory";
    case 2: throw std::runtime_error("broken");
    default: throw 17;
    }
}

struct SelfJoin {
    Platform::Handle handle;
    // The thread waits on this event before reading handle, which is assigned only after
    // CreateThread returns.
    Platform::Handle started;
    std::atomic<bool> joined{false};
};

unsigned joinItself(void* argument)
{
    auto* self = static_cast<SelfJoin*>(argument);
    Platform::Event::WaitForEvent(self->started, 0xFFFFFFFFu);
    Platform::Threading::JoinThread(self->handle); // must not wait for itself
    self->joined = true;
    return 0;
}

} // namespace

TEST(ThreadsPlatform, ExceptionsEndOnlyTheirThread)
{
    NsTest::ScopedLogger logger(NsCommon::LogError);
    for (int kind = 0; kind < 4; ++kind) {
        int what = kind;
        auto thread = Platform::Threading::CreateThread(throwingBody, &what);
        ASSERT_TRUE(thread);
        Platform::Threading::JoinThread(thread);
        Platform::Threading::Close(thread);
    }
    EXPECT_EQ(logger->count(), 4u);
}

TEST(ThreadsPlatform, JoiningFromTheThreadItselfReturns)
{
    SelfJoin self;
    self.started = Platform::Event::CreateEvt();
    self.handle = Platform::Threading::CreateThread(joinItself, &self);
    Platform::Event::SetEvent(self.started);
    // This join and the thread's own join on the same handle both return.
    Platform::Threading::JoinThread(self.handle);
    EXPECT_TRUE(self.joined.load()); // the thread went on past its own join
    Platform::Threading::Close(self.handle);
    Platform::Event::Close(self.started);
}

// Fires on this thread while one thread subscribes observers and drops them without always
// unsubscribing, and another adds observers that unsubscribe themselves from inside their own
// event.
TEST(ThreadsEventSource, FiringWhileObserversComeAndGo)
{
    auto source = std::make_shared<NsTest::TestEventSource>();
    auto steady = std::make_shared<NsTest::RecordingObserver>();
    subscribeEvent(source, steady, "", DataReady);
    std::atomic<bool> stop{false};

    std::thread churn([&] {
        for (int i = 0; i < 2000; ++i) {
            auto passing = std::make_shared<NsTest::RecordingObserver>();
            subscribeEvent(source, passing, "", DataReady);
            // The same observer is subscribed a second time, under AllEvents.
            subscribeEvent(source, passing, "", AllEvents);
            if (i % 2 == 0) {
                unsubscribeEvent(source, passing, DataReady);
            }
            // Released without unsubscribing: the firing thread may hold it right now.
        }
        stop = true;
    });
    std::thread selfRemover([&] {
        for (int i = 0; i < 500; ++i) {
            auto once = std::make_shared<NsTest::RecordingObserver>();
            std::weak_ptr<NsTest::RecordingObserver> weakOnce = once;
            // A weak pointer, since a shared one held in the observer's own callback would keep it
            // alive forever; lock fails once it is gone.
            once->onEvent = [&source, weakOnce](EEventId) {
                if (auto me = weakOnce.lock()) {
                    unsubscribeEvent(source, me, DataReady);
                }
            };
            subscribeEvent(source, once, "", DataReady);
            Platform::Sleep(0);
        }
    });

    size_t fired = 0;
    // Keeps firing until the churn ends, and at least 100 times.
    while (!stop.load() || fired < 100) {
        source->fireEvent(DataReady, nullptr);
        ++fired;
    }
    churn.join();
    selfRemover.join();
    // The steady observer got exactly one call per fire, none lost or doubled by the concurrent
    // changes.
    EXPECT_EQ(steady->calls().size(), fired);

    // The table is whole afterwards: one more event reaches the steady observer and a new one once.
    auto late = std::make_shared<NsTest::RecordingObserver>();
    subscribeEvent(source, late, "", DataReady);
    source->fireEvent(DataReady, nullptr);
    EXPECT_EQ(steady->calls().size(), fired + 1);
    EXPECT_EQ(late->calls().size(), 1u);
}

TEST(ThreadsLogging, LoggersAndLevelChangeWhileOthersLog)
{
    NsTest::ScopedLogger logger(NsCommon::LogError);
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::thread writer([&] {
        while (!stop.load()) {
            SDK_LOG(NsCommon::LogError, "line %d", 1);
            ++written;
        }
    });
    std::shared_ptr<NsTest::CapturingLogger> last;
    for (int i = 0; i < 200; ++i) {
        last = std::make_shared<NsTest::CapturingLogger>();
        NsCommon::setLogger(std::static_pointer_cast<NsCommon::ILogger>(last));
        // The level alternates; the last pass, i = 199, is odd and sets LogError, so the writer's
        // LogError lines still reach the last logger.
        NsCommon::LoggerCfg::setLogLevel(i % 2 ? NsCommon::LogError : NsCommon::LogDetail);
    }
    EXPECT_TRUE(NsTest::eventually([&] { return last->count() > 0; })); // the writer reaches the last logger
    stop = true;
    writer.join();
    EXPECT_GT(written.load(), 0);
    // Each record is the whole formatted line, with nothing torn by the concurrent logger swaps.
    for (const auto& record : last->records()) {
        EXPECT_EQ(record.text, "line 1");
    }
}
