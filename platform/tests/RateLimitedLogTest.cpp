// Repeated lines on a clock the test sets: at most one line per interval, and every event held
// back is told within about an interval, with or without a further event.

#include "platform/RateLimitedLog.h"
#include "platform/RateLimitedLogRegistry.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

constexpr int64_t kMs = 1'000'000;

// The held-back lines a limiter wrote, with the time of the step that wrote them.
struct HeldBackLines {
    int64_t nowMs = 0;
    std::vector<std::pair<int64_t, uint64_t>> lines; // (at ms, count)

    CRateLimitedLog::HeldBackLine writer()
    {
        return [this](uint64_t heldBack) { lines.emplace_back(nowMs, heldBack); };
    }
};

TEST(RateLimitedLog, OneLinePerIntervalCountsTheEventsHeldBack)
{
    CRateLimitedLogRegistry registry;
    HeldBackLines written;
    CRateLimitedLog log(written.writer(), std::chrono::seconds(1), registry);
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
        {9000, 2}, // no pass ran in between: the next event carries the count
        {9001, std::nullopt},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(log.Count(step.atMs * kMs), step.line) << step.atMs;
    }
    EXPECT_TRUE(written.lines.empty());
}

// A browser that alternates a refused and an accepted request, and a burst of wrong passwords
// that stops: the registry's passes (every 250 ms, as the log-flush task makes them) write the
// count once the second since the last line is over, although nothing follows.
TEST(RateLimitedLog, HeldBackCountsAreWrittenWithinAboutASecondWithoutAFurtherEvent)
{
    CRateLimitedLogRegistry registry;
    HeldBackLines written;
    std::vector<int64_t> admitted; // the ms of the events whose own line was written
    {
        CRateLimitedLog log(written.writer(), std::chrono::seconds(1), registry);
        int64_t nextPassMs = 0;
        const auto runPassesUntil = [&](int64_t ms) {
            for (; nextPassMs <= ms; nextPassMs += 250) {
                written.nowMs = nextPassMs;
                registry.WriteHeldBack(nextPassMs * kMs);
            }
        };
        // 1500 refusals 2 ms apart (3 s), then quiet until 6 s.
        for (int64_t i = 0; i < 1500; ++i) {
            const int64_t atMs = 1000 + 2 * i;
            runPassesUntil(atMs);
            written.nowMs = atMs;
            if (log.Admit(atMs * kMs)) {
                admitted.push_back(atMs);
            }
        }
        runPassesUntil(6000);
        // A lone event after the quiet spell is written in full at once.
        written.nowMs = 7100;
        if (log.Admit(7100 * kMs)) {
            admitted.push_back(7100);
        }
        written.nowMs = 7200;
        EXPECT_FALSE(log.Admit(7200 * kMs)); // held back, then told when the limiter goes
    }
    EXPECT_EQ(admitted, (std::vector<int64_t>{1000, 7100}));
    uint64_t told = admitted.size();
    int64_t lastMs = 1000;
    for (const auto& [atMs, count] : written.lines) {
        EXPECT_GE(atMs - lastMs, 1000) << "two lines within a second, at " << atMs;
        lastMs = atMs;
        told += count;
    }
    EXPECT_EQ(told, 1502u); // every event is told
    ASSERT_GE(written.lines.size(), 3u);
    // The last of the burst (at 3998 ms) is told by 5250 ms, with no event after it.
    const auto lastOfBurst = written.lines[written.lines.size() - 2];
    EXPECT_LE(lastOfBurst.first, 5250);
    EXPECT_EQ(written.lines.back(), (std::pair<int64_t, uint64_t>{7200, 1}));
}

TEST(RateLimitedLog, AdmitTellsHeldBackEventsInOneLineWithTheNewOne)
{
    CRateLimitedLogRegistry registry;
    HeldBackLines written;
    CRateLimitedLog log(written.writer(), std::chrono::seconds(1), registry);
    EXPECT_TRUE(log.Admit(0));
    EXPECT_FALSE(log.Admit(10 * kMs));
    EXPECT_FALSE(log.Admit(20 * kMs));
    written.nowMs = 1500;
    EXPECT_FALSE(log.Admit(1500 * kMs)); // due, but two were held back: one count line for three
    EXPECT_EQ(written.lines, (std::vector<std::pair<int64_t, uint64_t>>{{1500, 3}}));
    registry.WriteHeldBack(5000 * kMs);
    EXPECT_EQ(written.lines.size(), 1u); // nothing held back: no line
}

TEST(RateLimitedLog, ALimiterThatWentIsNoLongerVisited)
{
    CRateLimitedLogRegistry registry;
    HeldBackLines written;
    {
        CRateLimitedLog first(written.writer(), std::chrono::seconds(1), registry);
        first.Count(0);
    }
    CRateLimitedLog second(written.writer(), std::chrono::seconds(1), registry);
    second.Count(0);
    second.Count(1);
    registry.WriteAllHeldBack();
    EXPECT_EQ(written.lines, (std::vector<std::pair<int64_t, uint64_t>>{{0, 1}}));
}

} // namespace
