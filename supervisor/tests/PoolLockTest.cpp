// What a worker that holds up one request must not hold up: the choice of a worker for the
// next browser, which takes the pool lock.

#include "supervisor/CalvaneManager.h"

#include "FakeClock.h"
#include "FakeCore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using namespace NsSupervisor;

using NsTest::FakeCore;
using NsTest::FakeCorePtr;

namespace {

TEST(PoolLockTest, AWorkerSlowToShowItsConnectionsDoesNotHoldUpTheChoiceOfAWorker)
{
    MasterConfig config; // the control port a free one, no worker launched by the pool itself
    config.nMinUnderloadedCores = 0;
    config.szUserName = "ops";
    config.szPassword = "secret";
    FakeClock clock;
    std::vector<FakeCorePtr> made;
    CCalvaneManager manager(
        config,
        [&made](int port) {
            made.push_back(std::make_shared<FakeCore>(port));
            return made.back();
        },
        clock);
    ASSERT_TRUE(manager.LaunchNewCore());
    ASSERT_TRUE(manager.LaunchNewCore());

    // The first worker's report lock is held elsewhere: reading its details waits until released.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    made[0]->onConnectionDetails = [&entered, released] {
        entered.set_value();
        released.wait();
    };
    auto details = std::async(std::launch::async, [&manager] {
        return manager.HandleControlRequest({"GET", "/connDetails", "Basic b3BzOnNlY3JldA==", "", "127.0.0.1"});
    });
    entered.get_future().wait();

    auto choice = std::async(std::launch::async, [&manager] { return manager.ChooseCore("     7"); });
    const bool chosenMeanwhile = choice.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    release.set_value();
    EXPECT_TRUE(chosenMeanwhile);
    EXPECT_TRUE(choice.get());
    EXPECT_EQ(details.get().status, 200u);
}

} // namespace
