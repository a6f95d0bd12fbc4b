// The pool's decisions over workers whose state the test sets: the choice of a worker, the
// sweeps, the zombie age limit, the cool-down and the launch failures.

#include "supervisor/CalvaneManager.h"

#include "FakeClock.h"
#include "FakeCore.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace NsSupervisor;

using NsTest::FakeCore;
using NsTest::FakeCorePtr;

namespace {

// A small pool for the policy cases: 5 connections per worker, at most 4 workers, none kept
// underloaded, a 10000 ms cool-down, 1000 ms to become ready and a zombie limit of one minute;
// control port 0 takes a free port.
MasterConfig testConfig()
{
    MasterConfig config;
    config.nWSBasePort = 1;
    config.nHealthCheckPort = 0; // a free port
    config.nCoreBasePort = 20000;
    config.nMaxConnections = 5;
    config.nLoadFactor = 80;
    config.nMinUnderloadedCores = 0;
    config.nMaxCalvaneCores = 4;
    config.cooldownInterval = 10000;
    config.readynessTimeout = 1000;
    config.zombieTerminationTimeout = 1;
    return config;
}

// A manager whose launches make fake workers as `prepare` sets them up.
class PoolPolicyTest : public testing::Test {
protected:
    // The factory runs m_prepare on each new worker before the manager gets it and keeps a pointer
    // in m_made, so the test can change a worker's state after the pool owns it.
    void Make(const MasterConfig& config)
    {
        m_manager = std::make_unique<CCalvaneManager>(
            config,
            [this](int port) {
                auto core = std::make_shared<FakeCore>(port);
                if (m_prepare) {
                    m_prepare(*core);
                }
                m_made.push_back(core);
                return core;
            },
            m_clock);
    }

    // A new manager with `count` workers launched.
    std::vector<FakeCorePtr> MakePool(const MasterConfig& config, size_t count)
    {
        // Clearing m_made first makes its indexes follow the launch order of this pool only.
        m_made.clear();
        Make(config);
        for (size_t i = 0; i < count; ++i) {
            EXPECT_TRUE(m_manager->LaunchNewCore());
        }
        return m_made;
    }

    // FakeClock's steady time runs on by itself; Advance jumps it forward, as the back-off of
    // failed launches needs.
    FakeClock m_clock;
    std::function<void(FakeCore&)> m_prepare;
    std::vector<FakeCorePtr> m_made;
    std::unique_ptr<CCalvaneManager> m_manager;
};

struct CoreState {
    bool alive;
    bool ready;
    bool zombie;
    bool failed;
    uint32_t load;
    bool refusing = false; // refused a hand-over since its last report
};

struct ChoiceCase {
    const char* name;
    std::vector<CoreState> cores;
    int32_t maxCores;
    int expected;        // index of the chosen worker; -1 a new one is launched, -2 refused
    const char* refusal; // the reason given for a refusal
};

TEST_F(PoolPolicyTest, ChooseTheLeastLoadedUsableWorker)
{
    // With 5 connections each, loads 3, 1, 1 pick index 1: the lowest load, and of two equal ones
    // the earlier; loads 5 and 7 are both full, so a fifth worker is launched while the limit of 4
    // allows it and the browser is refused once it does not.
    const ChoiceCase cases[] = {
        {"least load, earliest on a tie",
         {{true, true, false, false, 3}, {true, true, false, false, 1}, {true, true, false, false, 1}},
         4,
         1,
         ""},
        {"ready with room beats launching", {{true, false, false, false, 0}, {true, true, false, false, 3}}, 4, 1, ""},
        {"zombies, failed and dead are skipped",
         {{true, true, true, false, 0},
          {true, true, false, true, 0},
          {false, true, false, false, 0},
          {true, true, false, false, 4}},
         4,
         3,
         ""},
        {"a worker that refused since its report is skipped",
         {{true, true, false, false, 0, true}, {true, true, false, false, 2}},
         4,
         1,
         ""},
        {"full workers: launch", {{true, true, false, false, 5}, {true, true, false, false, 7}}, 4, -1, ""},
        {"full workers at the limit: refuse",
         {{true, true, false, false, 5}, {true, true, false, false, 6}},
         2,
         -2,
         "All cores are at capacity of 5 connections."},
        {"full and starting workers at the limit: refuse",
         {{true, true, false, false, 5}, {true, false, false, false, 0}},
         2,
         -2,
         "No core can take the connection (1 at capacity of 5 connections, 1 not ready, 2 cores and 0 zombies of at "
         "most 2)."},
        {"a refusing worker at the limit: refuse",
         {{true, true, false, false, 1, true}},
         1,
         -2,
         "No core can take the connection (1 refused a hand-over since their last report, 1 cores and 0 zombies of at "
         "most 1)."},
        {"no worker: launch", {}, 4, -1, ""},
    };
    // Each case builds a new pool, so slots reserved and workers launched in one case never carry
    // into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MasterConfig config = testConfig();
        config.nMaxCalvaneCores = c.maxCores;
        const auto cores = MakePool(config, c.cores.size());
        for (size_t i = 0; i < cores.size(); ++i) {
            cores[i]->alive = c.cores[i].alive;
            cores[i]->ready = c.cores[i].ready;
            cores[i]->zombie = c.cores[i].zombie;
            cores[i]->failedTransfers = c.cores[i].failed;
            cores[i]->load = c.cores[i].load;
            cores[i]->refusing = c.cores[i].refusing;
        }
        std::string refusal;
        // ChooseCore reserves a slot on the worker it returns, which is why that worker's load
        // reads one higher afterwards.
        const CoreHandlerPtr chosen = m_manager->ChooseCore("     1", &refusal);
        // A refusal launches nothing: the number of made workers stays as before.
        if (c.expected == -2) {
            EXPECT_FALSE(chosen);
            EXPECT_EQ(m_made.size(), cores.size());
            EXPECT_EQ(refusal, c.refusal);
            continue;
        }
        ASSERT_TRUE(chosen);
        // For -1 the chosen worker is the newly launched one, which comes right after the prepared
        // ones in m_made.
        const size_t index = c.expected >= 0 ? static_cast<size_t>(c.expected) : cores.size();
        ASSERT_EQ(m_made.size(), c.expected >= 0 ? cores.size() : cores.size() + 1);
        EXPECT_EQ(chosen, m_made[index]);
        // A launched worker starts at load 0, so it reads 1 after the reservation.
        EXPECT_EQ(m_made[index]->load, (c.expected >= 0 ? c.cores[index].load : 0u) + 1) << "the slot is reserved";
    }
}

// A zombie's process still runs: it takes a place of MaxCoreCount until it has ended.
TEST_F(PoolPolicyTest, ZombiesTakeTheirPlaceUnderTheCoreLimit)
{
    MasterConfig config = testConfig();
    config.nMaxCalvaneCores = 2;
    config.zombieTerminationTimeout = 120;
    const auto cores = MakePool(config, 2);
    cores[0]->zombie = true;
    // A load equal to nMaxConnections makes the worker full, so only a launch could take a
    // browser.
    cores[1]->load = config.nMaxConnections; // full
    // The sweep moves the flagged worker to the zombie list, where it still counts against the
    // limit of 2, so neither a launch nor a choice succeeds.
    m_manager->MaintainPool();
    ASSERT_EQ(m_manager->GetZombies().size(), 1u);
    EXPECT_FALSE(m_manager->LaunchNewCore());
    std::string refusal;
    EXPECT_FALSE(m_manager->ChooseCore("     1", &refusal));
    EXPECT_EQ(refusal, "All cores are at capacity of 5 connections.");
    EXPECT_EQ(m_made.size(), 2u);
    cores[0]->alive = false; // the zombie has ended
    // With the zombie's process gone this sweep drops it, and its place under the limit is free
    // again.
    m_manager->MaintainPool();
    EXPECT_TRUE(m_manager->GetZombies().empty());
    EXPECT_TRUE(m_manager->LaunchNewCore());
}

// A zombie that has come back and serves no browser is ended at once, counted as killed, and
// its place goes to a new worker; one that still serves browsers keeps its place.
TEST_F(PoolPolicyTest, AZombieThatServesNoBrowserEndsAndFreesItsPlace)
{
    MasterConfig config = testConfig();
    config.nMaxCalvaneCores = 2;
    config.zombieTerminationTimeout = 120;
    const auto cores = MakePool(config, 2);
    cores[0]->zombie = true;
    cores[1]->zombie = true;
    m_manager->MaintainPool();
    ASSERT_EQ(m_manager->GetZombies().size(), 2u);
    EXPECT_EQ(m_made.size(), 2u) << "no place for a new worker";

    // Only worker 1 now serves no browser, so this sweep ends it once and leaves worker 0, whose
    // age of 0 is far below the 120-minute limit.
    cores[1]->servesNoBrowser = true;
    m_manager->MaintainPool();
    EXPECT_EQ(cores[0]->terminations, 0);
    EXPECT_EQ(cores[1]->terminations, 1);
    EXPECT_EQ(m_manager->GetZombies(), (std::vector<CoreHandlerPtr>{cores[0]}));
    EXPECT_EQ(m_manager->GetKilledZombieCount(), 1u);
    EXPECT_EQ(m_made.size(), 3u) << "its place went to a new worker";
}

TEST_F(PoolPolicyTest, ReservedSlotsKeepConcurrentChoicesWithinMaxConnections)
{
    MasterConfig config = testConfig();
    config.nMaxConnections = 1;
    config.nMaxCalvaneCores = 2;
    const auto cores = MakePool(config, 2);
    // With one connection per worker, the first choice fills one worker and the second must take
    // the other; the third finds both full at the limit of two workers and is refused.
    const auto first = m_manager->ChooseCore("     1");
    const auto second = m_manager->ChooseCore("     2");
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_FALSE(m_manager->ChooseCore("     3"));
}

struct CoolDownCase {
    const char* name;
    int32_t minUnderloaded;
    std::vector<std::pair<uint32_t, int64_t>> cores; // load, idle ms
    std::vector<size_t> ended;
};

TEST_F(PoolPolicyTest, CoolDownEndsIdleSurplusWorkers)
{
    // Only idle workers above nMinUnderloadedCores are ended, and only once their idle time
    // reaches the 10000 ms cool-down: a first surplus worker still cooling down ends nothing,
    // 10000 counts as cooled while 9999 does not, and a load of 4, which is 80 % of 5 connections,
    // already keeps a worker out of the underloaded ones.
    const CoolDownCase cases[] = {
        {"two idle at minimum two", 2, {{0, 20000}, {0, 20000}}, {}},
        {"three idle at minimum two: the first", 2, {{0, 20000}, {0, 20000}, {0, 20000}}, {0}},
        {"a worker still cooling down uses the turn", 1, {{0, 5000}, {0, 20000}}, {}},
        {"none idle", 1, {{1, 0}, {1, 0}, {1, 0}}, {}},
        {"loaded workers are not underloaded", 1, {{4, 0}, {0, 20000}, {0, 20000}}, {1}},
        {"exactly the cool-down period", 0, {{0, 10000}, {0, 9999}}, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MasterConfig config = testConfig();
        config.nMinUnderloadedCores = c.minUnderloaded;
        const auto cores = MakePool(config, c.cores.size());
        for (size_t i = 0; i < cores.size(); ++i) {
            cores[i]->load = c.cores[i].first;
            cores[i]->idleMs = c.cores[i].second;
        }
        m_manager->MaintainPool();
        const auto left = m_manager->GetCores();
        for (size_t i = 0; i < cores.size(); ++i) {
            const bool ended = std::find(c.ended.begin(), c.ended.end(), i) != c.ended.end();
            EXPECT_EQ(cores[i]->terminations, ended ? 1 : 0) << i;
            // An ended worker must also be gone from the manager's list of cores.
            EXPECT_EQ(std::find(left.begin(), left.end(), cores[i]) == left.end(), ended) << i;
        }
    }
}

TEST_F(PoolPolicyTest, SweepsMoveStalledWorkersAndKillOldZombies)
{
    const auto cores = MakePool(testConfig(), 4);
    cores[0]->ready = false;
    cores[0]->ageMs = 1000; // at the limit: stays
    cores[1]->ready = false;
    cores[1]->ageMs = 1001; // beyond: a zombie whose age counts
    cores[2]->zombie = true;
    cores[3]->alive = false;
    // One sweep: the worker unready past the readiness limit becomes a zombie and joins the
    // flagged one in pool order, and the dead worker leaves both lists.
    m_manager->MaintainPool();
    EXPECT_EQ(m_manager->GetCores(), (std::vector<CoreHandlerPtr>{cores[0]}));
    EXPECT_EQ(m_manager->GetZombies(), (std::vector<CoreHandlerPtr>{cores[1], cores[2]}));
    EXPECT_TRUE(cores[1]->zombie);

    cores[1]->zombieAgeMs = 60000; // exactly the limit of one minute: stays
    cores[2]->zombieAgeMs = 60001;
    // Keeps worker 0 well inside the readiness limit while the zombie ages are swept.
    cores[0]->ageMs = 0;
    m_manager->MaintainPool();
    EXPECT_EQ(cores[1]->terminations, 0);
    EXPECT_EQ(cores[2]->terminations, 1);
    EXPECT_EQ(m_manager->GetZombies(), (std::vector<CoreHandlerPtr>{cores[1]}));
    // Only the zombie the sweep ended is counted as killed.
    EXPECT_EQ(m_manager->GetKilledZombieCount(), 1u);

    // A zombie that ended by itself is not counted as killed.
    cores[1]->zombieAgeMs = 70000;
    cores[1]->alive = false;
    m_manager->MaintainPool();
    EXPECT_TRUE(m_manager->GetZombies().empty());
    EXPECT_EQ(m_manager->GetKilledZombieCount(), 1u);
}

TEST_F(PoolPolicyTest, FailedLaunchesBackOffAndStopThePoolAtTheLimit)
{
    MasterConfig config = testConfig();
    config.nMaxFailedCoreLaunch = 3;
    Make(config);
    m_prepare = [](FakeCore& core) { core.alive = false; };
    // The first launch makes a worker that is dead at once: one failed launch.
    EXPECT_FALSE(m_manager->LaunchNewCore());
    EXPECT_EQ(m_made.size(), 1u);
    // Within the back-off after a failure not even a worker is made.
    EXPECT_FALSE(m_manager->LaunchNewCore()) << "held back";
    EXPECT_EQ(m_made.size(), 1u);
    // A jump of 60000 ms lets the next launch go ahead.
    m_clock.Advance(60000);

    // A worker that starts but dies before it is ready is a failed launch too.
    m_prepare = [](FakeCore& core) { core.ready = false; };
    const auto started = m_manager->LaunchNewCore();
    ASSERT_TRUE(started);
    std::static_pointer_cast<FakeCore>(started)->alive = false;
    // The sweep finds the started worker dead before it was ready, a second failure, which stays
    // below the limit of 3.
    m_manager->MaintainPool();
    EXPECT_FALSE(m_manager->IsStopping());

    // One that becomes ready starts the count again.
    m_clock.Advance(60000);
    m_prepare = nullptr;
    ASSERT_TRUE(m_manager->LaunchNewCore());
    m_manager->MaintainPool();
    m_prepare = [](FakeCore& core) { core.alive = false; };
    // After the reset three failed launches, each after a jump of 60000 ms, reach
    // nMaxFailedCoreLaunch, and the pool is stopping only after the third.
    for (int failure = 1; failure <= 3; ++failure) {
        EXPECT_FALSE(m_manager->IsStopping()) << failure;
        m_clock.Advance(60000);
        EXPECT_FALSE(m_manager->LaunchNewCore());
    }
    EXPECT_TRUE(m_manager->IsStopping());
    // A stopping pool launches no worker.
    EXPECT_FALSE(m_manager->LaunchNewCore());
}

} // namespace
