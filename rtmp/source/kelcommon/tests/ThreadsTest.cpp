// Where threads meet: locks, events, SDK threads, observers and loggers used concurrently.

#include "CapturingLogger.h"
#include "EventTesting.h"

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
    mutex->lock();
    mutex->lock();
    mutex->unlock();
    std::thread other([&] {
        ScopedMutexLock lock(mutex);
        otherHasIt = true;
    });
    Platform::Sleep(50);
    EXPECT_FALSE(otherHasIt.load()); // still held once
    mutex->unlock();
    other.join();
    EXPECT_TRUE(otherHasIt.load());
}

TEST(ThreadsEvent, SetWakesAWaiterOnAnotherThread)
{
    auto event = Platform::Event::CreateEvt();
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        woke = Platform::Event::WaitForEventSignalled(event, 0xFFFFFFFFu);
    });
    Platform::Sleep(10);
    Platform::Event::SetEvent(event);
    waiter.join();
    EXPECT_TRUE(woke.load());
    Platform::Event::Close(event);
}

namespace {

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
    Platform::Handle started;
};

unsigned joinItself(void* argument)
{
    auto* self = static_cast<SelfJoin*>(argument);
    Platform::Event::WaitForEvent(self->started, 0xFFFFFFFFu);
    Platform::Threading::JoinThread(self->handle); // must not wait for itself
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
    Platform::Threading::JoinThread(self.handle);
    Platform::Threading::Close(self.handle);
    Platform::Event::Close(self.started);
}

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
    while (!stop.load() || fired < 100) {
        source->fireEvent(DataReady, nullptr);
        ++fired;
    }
    churn.join();
    selfRemover.join();
    EXPECT_EQ(steady->calls().size(), fired);
}

TEST(ThreadsLogging, LoggersAndLevelChangeWhileOthersLog)
{
    NsTest::ScopedLogger logger(NsCommon::LogError);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop.load()) {
            SDK_LOG(NsCommon::LogError, "line %d", 1);
        }
    });
    for (int i = 0; i < 200; ++i) {
        NsCommon::setLogger(std::static_pointer_cast<NsCommon::ILogger>(std::make_shared<NsTest::CapturingLogger>()));
        NsCommon::LoggerCfg::setLogLevel(i % 2 ? NsCommon::LogError : NsCommon::LogDetail);
    }
    stop = true;
    writer.join();
}
