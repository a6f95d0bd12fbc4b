// Events where threads meet: one set wakes exactly one waiter; named events are one event.

#include "platform/WinEvent.h"

#include "TestWaits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <unistd.h>

namespace {

// Runs `wait` on a thread of its own, which tells its thread id first.
struct WaitingThread {
    template <typename Wait>
    explicit WaitingThread(Wait wait)
        : thread([this, wait] {
              tid.store(gettid());
              wait();
          })
    {
    }
    ~WaitingThread() { thread.join(); }

    // Whether the thread has come to its wait and sleeps there.
    bool blocked() const { return tid.load() != 0 && NsTest::threadIsBlocked(tid.load()); }

    std::atomic<pid_t> tid{0};
    std::thread thread;
};

} // namespace

TEST(WinEventThreads, OneSetReleasesExactlyOneWaiterThroughAnotherObjectOfTheName)
{
    auto first = MakeSharedWinEvent("calvane-test-shared-event");
    auto second = MakeSharedWinEvent("calvane-test-shared-event");
    std::atomic<int> woken{0};
    {
        WaitingThread a([&] { woken += second->Wait(1000) ? 1 : 0; });
        WaitingThread b([&] { woken += second->Wait(1000) ? 1 : 0; });
        ASSERT_TRUE(NsTest::eventually([&] { return a.blocked() && b.blocked(); }));
        EXPECT_TRUE(first->Set());
    }
    EXPECT_EQ(woken.load(), 1);
}

TEST(WinEventThreads, SetFromAnotherThreadEndsAnInfiniteWait)
{
    auto event = MakeSharedWinEvent("");
    const pid_t waiter = gettid();
    std::thread setter([&] {
        NsTest::eventually([&] { return NsTest::threadIsBlocked(waiter); });
        event->Set();
    });
    EXPECT_TRUE(event->Wait(kWaitInfinite));
    setter.join();
}
