#include "platform/RateLimitedLog.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr int64_t kMs = 1'000'000;

TEST(RateLimitedLog, OneLinePerIntervalCountsTheEventsHeldBack)
{
    CRateLimitedLog log;
    struct Step {
        int64_t atMs;
        std::optional<uint64_t> line;
    };
    const std::vector<Step> steps = {
        {5000, 1},            // the first event is told at once
        {5001, std::nullopt}, // held back ...
        {5999, std::nullopt},
        {6000, 3}, // ... and counted into the next line, a second after the last
        {6500, std::nullopt},
        {9000, 2}, // a quiet spell: the next event is told at once
        {9001, std::nullopt},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(log.Count(step.atMs * kMs), step.line) << step.atMs;
    }
}

} // namespace
