// The republisher watcher with real child processes: a process that ends by itself is
// reported, a stopped one is not, and releasing the watcher never waits for its process.

#include "supervisor/RepublisherHandler.h"

#include "platform/WinProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace NsSupervisor;

namespace {

// Keeps every name passed to OnRepublisherExited, with a mutex so the test can read the list while
// a report may still be added; it always answers false.
class RecordingManager : public ICalvaneManager {
public:
    bool OnRepublisherExited(const std::string& name) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        names.push_back(name);
        return false;
    }
    std::vector<std::string> Names()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return names;
    }

    std::mutex mutex;
    std::vector<std::string> names;
};

std::shared_ptr<CWinProcess> startSleep(const char* seconds)
{
    auto process = CreateWinProcess();
    EXPECT_TRUE(process->Create("/bin/sleep", {seconds}));
    return process;
}

// Checks the condition every 10 ms for up to 10 seconds, then returns false, so a report that
// never comes fails the expectation instead of hanging the test.
bool waitFor(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(RepublisherHandlerTest, AnEndReportsTheNameUnlessStopped)
{
    auto manager = std::make_shared<RecordingManager>();
    {
        // Sleeping for "0" exits at once, so the report must come while the watcher is still in
        // scope; the check after the scope confirms there was exactly one.
        auto ending = startSleep("0");
        CRepublisherHandler watcher("first", "rtmp://h/a", "t", manager, ending);
        EXPECT_TRUE(waitFor([&] { return manager->Names().size() == 1; }));
    }
    EXPECT_EQ(manager->Names(), std::vector<std::string>{"first"});

    auto stopped = startSleep("60");
    {
        CRepublisherHandler watcher("second", "", "", manager, stopped);
        // Stop must end the 60 s sleep, because Wait allows only 10 s; the count still being 1
        // afterwards shows that a stopped process is not reported.
        watcher.Stop();
        EXPECT_TRUE(stopped->Wait(10000));
    }
    EXPECT_EQ(manager->Names().size(), 1u);
}

TEST(RepublisherHandlerTest, ReleasingTheWatcherDoesNotWaitForTheProcess)
{
    auto manager = std::make_shared<RecordingManager>();
    auto running = startSleep("60");
    const auto start = std::chrono::steady_clock::now();
    {
        CRepublisherHandler watcher("third", "", "", manager, running);
    }
    // The 5 s bound is far below the 60 s sleep, so a destructor that waited for the process would
    // fail here; the process is still running afterwards, so the test ends it itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(running->IsRunning());
    EXPECT_TRUE(manager->Names().empty());
    running->Terminate(1);
    EXPECT_TRUE(running->Wait(10000));
}

TEST(RepublisherHandlerTest, AManagerThatIsGoneHearsNothing)
{
    auto manager = std::make_shared<RecordingManager>();
    std::weak_ptr<RecordingManager> gone = manager;
    auto ending = startSleep("0.2");
    CRepublisherHandler watcher("fourth", "", "", manager, ending);
    // Drops the only shared_ptr before the 0.2 s sleep ends; expired then shows that the living
    // watcher kept no owning reference to the manager.
    manager.reset();
    EXPECT_TRUE(ending->Wait(10000));
    EXPECT_TRUE(gone.expired());
}

} // namespace
