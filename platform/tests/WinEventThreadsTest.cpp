// Events where threads meet: one set wakes exactly one waiter; named events are one event.

#include "platform/WinEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

TEST(WinEventThreads, OneSetReleasesExactlyOneWaiterThroughAnotherObjectOfTheName)
{
    auto first = MakeSharedWinEvent("calvane-test-shared-event");
    auto second = MakeSharedWinEvent("calvane-test-shared-event");
    std::atomic<int> woken{0};
    std::thread a([&] { woken += second->Wait(1000) ? 1 : 0; });
    std::thread b([&] { woken += second->Wait(1000) ? 1 : 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(first->Set());
    a.join();
    b.join();
    EXPECT_EQ(woken.load(), 1);
}

TEST(WinEventThreads, SetFromAnotherThreadEndsAnInfiniteWait)
{
    auto event = MakeSharedWinEvent("");
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        event->Set();
    });
    EXPECT_TRUE(event->Wait(kWaitInfinite));
    setter.join();
}
