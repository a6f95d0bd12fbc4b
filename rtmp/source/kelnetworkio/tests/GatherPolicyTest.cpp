// When a loop pauses to gather readiness, for passes at given times with given counts.

#include "posix/GatherPolicy.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono_literals;
using Clock = GatherPolicy::Clock;

constexpr auto kPause = 1000us;

// Feeds `passes` passes, one every `gap`, each serving `served` descriptors, after a start at
// `start`; returns how many of the last half asked for a pause.
int pausesInSecondHalf(GatherPolicy& policy, Clock::time_point& now, std::chrono::microseconds gap, int served,
                       int passes)
{
    int pauses = 0;
    for (int i = 0; i < passes; ++i) {
        now += gap;
        const bool pause = policy.afterPass(now, served);
        if (i >= passes / 2 && pause) {
            ++pauses;
        }
    }
    return pauses;
}

} // namespace

TEST(GatherPolicy, PausesOnlyWhileReadinessComesAtSeveralPerPause)
{
    struct Case {
        std::string what;
        std::chrono::microseconds gap;
        int served;
        bool pauses;
    };
    const Case cases[] = {
        {"busy: eight descriptors a pass, a pass per pause", 1000us, 8, true},
        {"busy: one descriptor every 100 us", 100us, 1, true},
        {"light: bursts of three every 2.5 ms", 2500us, 3, false},
        {"light: one descriptor every 800 us", 800us, 1, false},
        {"quiet: one descriptor every 20 ms", 20000us, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GatherPolicy policy(kPause);
        auto now = Clock::now();
        const int passes = 400;
        const int pauses = pausesInSecondHalf(policy, now, c.gap, c.served, passes);
        EXPECT_EQ(pauses, c.pauses ? passes / 2 : 0);
    }
}

TEST(GatherPolicy, ABusyLoopStopsPausingOnceItQuietensAndAfterAnIdleStretch)
{
    GatherPolicy policy(kPause);
    auto now = Clock::now();
    ASSERT_GT(pausesInSecondHalf(policy, now, 100us, 1, 400), 0);

    // A lone readiness after a long idle stretch: the window that ends with it was quiet.
    now += 5s;
    EXPECT_FALSE(policy.afterPass(now, 2));

    ASSERT_GT(pausesInSecondHalf(policy, now, 100us, 1, 400), 0);
    EXPECT_EQ(pausesInSecondHalf(policy, now, 3000us, 2, 400), 0);
    // A pass that found nothing never pauses.
    ASSERT_GT(pausesInSecondHalf(policy, now, 100us, 1, 400), 0);
    EXPECT_FALSE(policy.afterPass(now + 10us, 0));
}
