// Events, waiting on several objects, and process objects that hold no process.

#include "platform/WinEvent.h"
#include "platform/WinMutex.h"
#include "platform/WinProcess.h"

#include <gtest/gtest.h>

// An event starts unsignalled and auto-resets. A successful wait consumes the signal, and two Sets
// before a wait still allow only one successful wait.
TEST(WinEvent, AutoResetAndInitiallyNotSignalled)
{
    auto event = CreateWinEvent("");
    ASSERT_TRUE(event->IsValid());
    // A valid event's handle is a non-negative number.
    EXPECT_GE(event->GetHandle(), 0);
    EXPECT_FALSE(event->Wait(0));
    EXPECT_TRUE(event->Set());
    EXPECT_TRUE(event->Set()); // two sets, one wake-up
    EXPECT_TRUE(event->Wait(0));
    // The previous wait consumed the signal, so even a timed wait now fails.
    EXPECT_FALSE(event->Wait(10));
}

// Objects made with the same name share one handle and one signal. A different name, or the empty
// name, gives a separate event that stays unsignalled.
TEST(WinEvent, SameNameIsOneEventOtherNamesAreNot)
{
    auto a = MakeSharedWinEvent("calvane-test-a");
    auto b = MakeSharedWinEvent("calvane-test-a");
    auto other = MakeSharedWinEvent("calvane-test-b");
    auto unnamed = MakeSharedWinEvent("");
    EXPECT_EQ(a->GetHandle(), b->GetHandle());
    EXPECT_NE(a->GetHandle(), other->GetHandle());
    a->Set();
    EXPECT_FALSE(other->Wait(0));
    EXPECT_FALSE(unnamed->Wait(0));
    EXPECT_TRUE(b->Wait(0));
}

// Null entries are skipped when numbering, so `first`, the second element of the list, reports
// index 0 and `second` reports index 1.
TEST(WaitForAny, IndexCountsOnlyPresentEntries)
{
    auto first = MakeSharedWinEvent("");
    auto second = MakeSharedWinEvent("");
    const std::vector<std::shared_ptr<IWaitable>> list{nullptr, first, second};
    uint32_t index = 99;

    first->Set();
    EXPECT_TRUE(WaitForAny(list, index));
    EXPECT_EQ(index, 0u);
    // The earlier wait consumed `first`'s signal, so only `second` is signalled here.
    second->Set();
    EXPECT_TRUE(WaitForAny(list, index));
    EXPECT_EQ(index, 1u);
    EXPECT_FALSE(first->Wait(0)); // the wait took the signal
}

TEST(WaitForAny, FailsWithoutAnythingToWaitOn)
{
    uint32_t index = 0;
    // An empty list, or one holding only nulls, gives nothing to wait on, so the call returns
    // false instead of blocking.
    EXPECT_FALSE(WaitForAny({}, index));
    EXPECT_FALSE(WaitForAny({nullptr, nullptr}, index));
    // An entry without a descriptor (no process held, a lock) fails the whole wait.
    EXPECT_FALSE(WaitForAny({MakeSharedWinEvent(""), CreateWinProcess()}, index));
    EXPECT_FALSE(WaitForAny({CreateWinMutex("")}, index));
}

// An object holding no process answers every query with zero or false and leaves the Json object
// empty.
TEST(WinProcess, WithoutAProcess)
{
    auto process = CreateWinProcess();
    EXPECT_FALSE(process->IsValid());
    EXPECT_FALSE(process->IsRunning());
    EXPECT_EQ(process->GetCpuUsage(), 0u);
    EXPECT_EQ(process->GetMemoryUsage(), 0u);
    uint32_t code = 0;
    EXPECT_FALSE(process->GetExitCode(code));
    Json::Value info(Json::objectValue);
    EXPECT_FALSE(process->GetMemoryInfo(info));
    EXPECT_TRUE(info.empty());
    // Terminate on an object without a process does nothing visible, and Wait still fails
    // afterwards.
    process->Terminate(1);
    EXPECT_FALSE(process->Wait(0));
    EXPECT_EQ(process->GetProcessId(), 0u);
}

// Opening an id with no process behind it gives an invalid object that still reports the requested
// id.
TEST(WinProcess, OpeningAMissingProcessKeepsTheId)
{
    auto process = OpenWinProcess(0x3FFFFFFF);
    EXPECT_FALSE(process->IsValid());
    EXPECT_EQ(process->GetProcessId(), 0x3FFFFFFFu);
}

// The test opens its own pid. The exit-code query succeeds and reports kStillActive, and the
// memory info fills the Json with a peak working set at least as large as the current one.
TEST(WinProcess, OpenedSelfIsRunning)
{
    auto self = OpenWinProcess(static_cast<uint32_t>(::getpid()));
    ASSERT_TRUE(self->IsValid());
    EXPECT_TRUE(self->IsRunning());
    uint32_t code = 0;
    EXPECT_TRUE(self->GetExitCode(code));
    EXPECT_EQ(code, kStillActive);
    EXPECT_GT(self->GetMemoryUsage(), 0u);
    Json::Value info;
    EXPECT_TRUE(self->GetMemoryInfo(info));
    EXPECT_GE(info["PeakWorkingSetSize"].asUInt64(), info["WorkingSetSize"].asUInt64());
    EXPECT_GT(info["PrivateUsage"].asUInt64(), 0u);
}

// Only the caller's real parent id yields a valid object. A living process that is not the parent,
// and an id with no process, are both refused.
TEST(WinProcess, ParentCheck)
{
    EXPECT_TRUE(OpenParentProcess(static_cast<uint32_t>(::getppid()))->IsValid());
    // This process is alive but is not this process's parent.
    EXPECT_FALSE(OpenParentProcess(static_cast<uint32_t>(::getpid()))->IsValid());
    EXPECT_FALSE(OpenParentProcess(0x3FFFFFFF)->IsValid());
}
