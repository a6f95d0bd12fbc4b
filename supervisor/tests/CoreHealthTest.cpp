#include "supervisor/CoreHealth.h"
#include "supervisor/SystemQueries.h"

#include "FakeClock.h"
#include "LogCapture.h"

#include "platform/SharedMemory.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

using namespace NsSupervisor;

namespace {

constexpr int64_t kInterval = 1000;

class CoreHealthTest : public testing::Test {
protected:
    CoreHealthTest() : m_memory(CreateSharedMemory(CreateUuidString(), 266)), m_health(m_clock, kInterval)
    {
        m_memory->SetLockTimeout(2 * kInterval);
    }

    // The worker's report: its tick and connection count.
    void Report(uint64_t tick, uint64_t connections)
    {
        ASSERT_TRUE(m_memory->WriteHead(tick, connections));
    }

    FakeClock m_clock;
    std::shared_ptr<CSharedMemory> m_memory;
    CCoreHealth m_health;
};

TEST_F(CoreHealthTest, AFreshAreaIsOnTimeNotReadyAndIdle)
{
    EXPECT_FALSE(m_health.Check(m_memory.get(), "[core]"));
    EXPECT_EQ(m_health.GetLastReport().tick, 0u);
    EXPECT_EQ(m_health.GetStalenessMs(), 0u);
    EXPECT_EQ(m_health.GetDelayedCheckCount(), 0);
    m_clock.Advance(5000);
    EXPECT_GE(m_health.GetIdleTimeMs(), 5000);
    Report(m_clock.TickMilliseconds(), 2);
    EXPECT_FALSE(m_health.Check(m_memory.get(), "[core]"));
    EXPECT_EQ(m_health.GetIdleTimeMs(), 0);
}

// Each step: how old the worker's last report is at the check; the delayed count after it
// and whether the check marks the zombie.
struct Step {
    uint64_t stalenessMs;
    uint16_t delayedAfter;
    bool zombie;
};

TEST_F(CoreHealthTest, DelayedChecksMakeAZombieOnTheThirdInARow)
{
    struct Sequence {
        int64_t intervalMs;
        std::vector<Step> steps;
    };
    const std::vector<Sequence> sequences = {
        {1000, {{500, 0, false}, {1600, 1, false}, {2500, 2, false}, {3500, 3, true}}},
        {1000, {{1600, 1, false}, {2500, 2, false}, {200, 0, false}, {1600, 1, false}, {2500, 2, false}}},
        // Checked once a second, a worker whose reports come a little after each second is on time.
        {1000, {{1004, 0, false}, {1022, 0, false}, {1080, 0, false}, {1500, 0, false}, {1501, 1, false}}},
        {2000, {{2000, 0, false}, {2001, 1, false}, {2000, 0, false}}},
    };
    for (const auto& sequence : sequences) {
        NsTest::ScopedLogCapture log(0);
        CCoreHealth health(m_clock, sequence.intervalMs);
        for (const Step& step : sequence.steps) {
            SCOPED_TRACE(std::to_string(sequence.intervalMs) + " " + std::to_string(step.stalenessMs));
            const uint64_t now = m_clock.TickMilliseconds() + 10000;
            m_clock.SetTick(now);
            Report(now - step.stalenessMs, 1);
            EXPECT_EQ(health.Check(m_memory.get(), "[core]"), step.zombie);
            EXPECT_EQ(health.GetDelayedCheckCount(), step.delayedAfter);
        }
        bool markedThree = false;
        for (const auto& record : log->records()) {
            markedThree |= record.severity == 4 &&
                           record.message.rfind("[core]Marking Zombie for DelayedHealthCheckCount=3 elapsed=", 0) == 0;
        }
        EXPECT_EQ(markedThree, sequence.steps.back().zombie);
    }
}

TEST_F(CoreHealthTest, LoadCountsTransfersUntilTheNextReport)
{
    Report(m_clock.TickMilliseconds(), 0);
    ASSERT_FALSE(m_health.Check(m_memory.get(), "[core]"));
    for (int i = 0; i < 4; ++i) {
        m_health.ReserveTransfer();
    }
    for (int i = 0; i < 3; ++i) {
        m_health.EndTransfer(CCoreHealth::TransferOutcome::kSucceeded);
    }
    EXPECT_EQ(m_health.GetLoad(), 4u);
    m_clock.SetTick(m_clock.TickMilliseconds() + 1000);
    Report(m_clock.TickMilliseconds(), 5);
    ASSERT_FALSE(m_health.Check(m_memory.get(), "[core]"));
    EXPECT_EQ(m_health.GetLoad(), 6u); // 5 reported and one still in flight
    m_health.EndTransfer(CCoreHealth::TransferOutcome::kSendFailed);
    EXPECT_EQ(m_health.GetFailedTransfers(), 1u);
    EXPECT_EQ(m_health.GetLoad(), 5u);

    // A transfer that ends after the worker wrote its report is not in that report's count.
    const uint64_t written = m_clock.TickMilliseconds() + 500;
    m_clock.SetTick(written + 10);
    m_health.ReserveTransfer();
    m_health.EndTransfer(CCoreHealth::TransferOutcome::kSucceeded);
    Report(written, 5);
    ASSERT_FALSE(m_health.Check(m_memory.get(), "[core]"));
    EXPECT_EQ(m_health.GetLoad(), 6u);
    EXPECT_EQ(m_health.GetTransfersSinceReport(), 1u);
    Report(written + 20, 6);
    ASSERT_FALSE(m_health.Check(m_memory.get(), "[core]"));
    EXPECT_EQ(m_health.GetLoad(), 6u);
    EXPECT_EQ(m_health.GetTransfersSinceReport(), 0u);

    // A count beyond reason is capped rather than wrapped.
    Report(m_clock.TickMilliseconds() + 1, UINT64_MAX);
    m_health.Check(m_memory.get(), "[core]");
    EXPECT_EQ(m_health.GetLoad(), CCoreHealth::kMaxReportedConnections);
}

// Whether a zombie serves no browser is told only by reports written after its mark: two in a
// row with no connection, and no hand-over in flight or ended since them.
TEST_F(CoreHealthTest, OnlyReportsAfterTheMarkTellThatAZombieServesNoBrowser)
{
    const uint64_t mark = m_clock.TickMilliseconds();
    const auto look = [this, mark](uint64_t reportTick, uint64_t connections) {
        Report(reportTick, connections);
        m_health.Refresh(m_memory.get());
        return m_health.ReportsNoBrowserSince(mark);
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(look(mark - 500, 0)) << "the report it left before it stalled";
    }
    EXPECT_FALSE(look(mark, 0)) << "written at the mark";
    EXPECT_FALSE(look(mark + 1000, 1));
    EXPECT_FALSE(look(mark + 2000, 0)) << "the first quiet report";
    EXPECT_FALSE(look(mark + 2000, 0)) << "no newer report";
    m_health.ReserveTransfer();
    EXPECT_FALSE(look(mark + 3000, 0)) << "a hand-over in flight";
    m_clock.SetTick(mark + 3500);
    m_health.EndTransfer(CCoreHealth::TransferOutcome::kSucceeded);
    EXPECT_FALSE(look(mark + 3400, 0)) << "a hand-over ended after the report";
    EXPECT_FALSE(look(mark + 4000, 0)) << "quiet again, once";
    EXPECT_TRUE(look(mark + 5000, 0));
}

TEST_F(CoreHealthTest, ALockHeldElsewhereMakesAZombieAndAKilledHolderFreesIt)
{
    constexpr int64_t kShortInterval = 20;
    CCoreHealth health(m_clock, kShortInterval);
    m_memory->SetLockTimeout(3 * kShortInterval);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        m_memory->GetLock()->Wait(kWaitInfinite);
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);

    EXPECT_TRUE(health.Check(m_memory.get(), "[core]"));
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);

    Report(m_clock.TickMilliseconds(), 1);
    EXPECT_FALSE(health.Check(m_memory.get(), "[core]"));
    EXPECT_EQ(health.GetLastReport().connections, 1u);
}

} // namespace

#include "supervisor/CoreHandler.h"

namespace {

TEST(ReportDetailsTest, OnlyALengthInsideTheAreaIsRead)
{
    const std::string json = R"({"pid":12,"cC":1,"c":[{"url":"rtmp://h/app"}]})";
    auto area = [](uint32_t length, const std::string& text, size_t size) {
        std::vector<uint8_t> bytes(size, 0);
        std::memcpy(bytes.data() + 16, &length, sizeof length);
        std::memcpy(bytes.data() + 20, text.data(), std::min(text.size(), size - 20));
        return bytes;
    };
    const auto whole = area(static_cast<uint32_t>(json.size()), json, 20 + json.size());
    const auto text = CopyReportDetails(whole.data(), static_cast<uint32_t>(whole.size()));
    ASSERT_TRUE(text);
    EXPECT_EQ(ParseConnectionDetails(*text)["c"][0]["url"].asString(), "rtmp://h/app");

    const auto empty = area(0, "", 64);
    EXPECT_FALSE(CopyReportDetails(empty.data(), 64));
    const auto beyond = area(static_cast<uint32_t>(json.size()) + 1, json, 20 + json.size());
    EXPECT_FALSE(CopyReportDetails(beyond.data(), static_cast<uint32_t>(beyond.size())));
    const auto huge = area(0xFFFFFFFFu, json, 20 + json.size());
    EXPECT_FALSE(CopyReportDetails(huge.data(), static_cast<uint32_t>(huge.size())));
    EXPECT_FALSE(CopyReportDetails(whole.data(), 19));
    EXPECT_TRUE(ParseConnectionDetails("{\"pid\":").isNull());
}

} // namespace
