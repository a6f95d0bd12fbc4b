/*
 * Tracks one worker's health from the head of its shared-memory report (a tick and a connection
 * count) and from the transfers the supervisor ends itself. Check and Refresh read that head under
 * the shared lock through ReadHead, then pass it to StoreReport. StoreReport keeps the last
 * report, drops transfer ends the worker has since counted, and starts or clears the idle clock.
 * EndTransfer records outcomes between reports, so GetLoad and ReportsNoBrowserSince see both the
 * worker's count and transfers it has not counted yet. m_reportMutex guards the report state, and
 * m_checkMutex lets only one Check run at a time.
 */
#include "supervisor/CoreHealth.h"

#include "platform/SharedMemory.h"

#include <boost/log/trivial.hpp>

#include <algorithm>
#include <cstring>

namespace NsSupervisor {

CCoreHealth::CCoreHealth(const ISupervisorClock& clock, int64_t healthCheckIntervalMs)
    : m_clock(clock), m_intervalMs(healthCheckIntervalMs)
{
}

// Returns false and leaves head untouched when the memory, its lock or a view at least kHeadSize
// long is missing, or when the lock is not taken within lockWaitMs.
bool CCoreHealth::ReadHead(CSharedMemory* memory, uint32_t lockWaitMs, ReportHead& head) const
{
    if (memory == nullptr || memory->GetLock() == nullptr) {
        return false;
    }
    // Released on every path; a lock whose holder died counts as taken (the head is whole
    // field by field).
    ScopedWinMutexLock lock(*memory->GetLock(), lockWaitMs);
    if (!lock.Acquired() || memory->GetView() == nullptr || memory->GetSize() < CSharedMemory::kHeadSize) {
        return false;
    }
    std::memcpy(&head.tick, memory->GetView() + CSharedMemory::kTickOffset, sizeof head.tick);
    std::memcpy(&head.connections, memory->GetView() + CSharedMemory::kConnectionCountOffset, sizeof head.connections);
    // A huge count read from the shared view is capped, so the load sums built on it stay bounded.
    head.connections = std::min(head.connections, kMaxReportedConnections);
    return true;
}

void CCoreHealth::StoreReport(const ReportHead& head)
{
    std::lock_guard<std::mutex> lock(m_reportMutex);
    // Only a new tick opens a new report period; rereading the same report keeps pending transfer
    // ends and the refused flag as they are.
    if (head.tick != m_lastReport.tick) {
        // The worker's count holds the transfers that ended before it wrote its report; one
        // that ended meanwhile (the report waited for this read) is not in it yet.
        std::erase_if(m_transferEndTicks, [&](uint64_t ended) { return ended < head.tick; });
        m_refusedSinceReport = false;
    }
    m_lastReport = head;
    // The idle clock starts at the first zero-connection report and later zero reports do not
    // restart it. Any nonzero count clears it, so GetIdleTimeMs measures unbroken idleness.
    if (head.connections != 0) {
        m_idle = false;
    } else if (!m_idle) {
        m_idle = true;
        m_idleSinceNanoseconds = m_clock.SteadyNanoseconds();
    }
}

// Returns true when the worker should be marked a zombie. A check passes when the read worked,
// took at most the interval, and the report is at most max(interval, kLateReportMs) old. A passing
// check resets the delayed count, and any other check raises it. With a 1000 ms interval, three
// slow checks in a row give counts 1, 2 and 3, and the third returns true. One check over 2000 ms
// returns true at once.
bool CCoreHealth::Check(CSharedMemory* memory, const std::string& description)
{
    std::lock_guard<std::mutex> check(m_checkMutex);
    const int64_t start = m_clock.SteadyNanoseconds();
    ReportHead head;
    const bool read = memory != nullptr && ReadHead(memory, memory->GetLockTimeout(), head);
    if (read) {
        StoreReport(head);
    } else {
        BOOST_LOG_TRIVIAL(error) << description << "Failed to read Shared mem values for "
                                 << GetDetailsReadFailures() << " times.";
    }
    const int64_t elapsed = m_clock.SteadyNanoseconds() - start;
    // Staleness comes from the last stored report, so it is still computed when this read failed.
    const uint64_t staleness = GetStalenessMs();
    const int64_t intervalNanoseconds = m_intervalMs * 1000000;
    const uint64_t allowedStaleness = std::max(static_cast<uint64_t>(m_intervalMs), kLateReportMs);
    if (elapsed <= intervalNanoseconds && read && staleness <= allowedStaleness) {
        m_delayedCheckCount.store(0);
        return false;
    }
    BOOST_LOG_TRIVIAL(warning) << description << "Internal healthcheck took a longer time (healthcheck="
                               << NanosecondsToMilliseconds(elapsed) << "ms "
                               << " and staleness=" << staleness << " ms)"
                               << "than the inernal interval of " << m_intervalMs;
    // Saturates at UINT16_MAX so that endless delays cannot wrap the counter back to zero.
    const uint16_t delayed = static_cast<uint16_t>(std::min<int>(m_delayedCheckCount.load() + 1, UINT16_MAX));
    m_delayedCheckCount.store(delayed);
    if (delayed > 2 || elapsed > 2 * intervalNanoseconds) {
        BOOST_LOG_TRIVIAL(error) << description << "Marking Zombie for DelayedHealthCheckCount=" << delayed
                                 << " elapsed=" << NanosecondsToMilliseconds(elapsed)
                                 << " internalHealthCheckInterval=" << m_intervalMs;
        return true;
    }
    return false;
}

// Uses a short 50 ms lock wait. A tick of 0 is skipped because it means the worker has not written
// a report yet.
void CCoreHealth::Refresh(CSharedMemory* memory)
{
    constexpr uint32_t kRefreshLockWaitMs = 50;
    ReportHead head;
    if (ReadHead(memory, kRefreshLockWaitMs, head) && head.tick != 0) {
        StoreReport(head);
    }
}

// Holds the number of consecutive failures: any success resets it to zero.
void CCoreHealth::CountDetailsRead(bool succeeded)
{
    if (succeeded) {
        m_detailsReadFailures.store(0);
    } else {
        m_detailsReadFailures.fetch_add(1);
    }
}

ReportHead CCoreHealth::GetLastReport() const
{
    std::lock_guard<std::mutex> lock(m_reportMutex);
    return m_lastReport;
}

bool CCoreHealth::IsRefusingSinceReport() const
{
    std::lock_guard<std::mutex> lock(m_reportMutex);
    return m_refusedSinceReport;
}

uint32_t CCoreHealth::GetTransfersSinceReport() const
{
    std::lock_guard<std::mutex> lock(m_reportMutex);
    return static_cast<uint32_t>(m_transferEndTicks.size());
}

// Load is in-flight transfers (a negative count is treated as 0), plus the reported connections,
// plus successful transfers ended since that report. For example, 3 + 10 + 2 gives 15. The sum is
// capped at UINT32_MAX.
uint32_t CCoreHealth::GetLoad() const
{
    uint64_t load = static_cast<uint64_t>(std::max(m_transfersInFlight.load(), 0));
    {
        std::lock_guard<std::mutex> lock(m_reportMutex);
        load += m_lastReport.connections + m_transferEndTicks.size();
    }
    return static_cast<uint32_t>(std::min<uint64_t>(load, UINT32_MAX));
}

int64_t CCoreHealth::GetIdleTimeMs() const
{
    std::lock_guard<std::mutex> lock(m_reportMutex);
    return m_idle ? NanosecondsToMilliseconds(m_clock.SteadyNanoseconds() - m_idleSinceNanoseconds) : 0;
}

uint64_t CCoreHealth::GetStalenessMs() const
{
    const uint64_t tick = GetLastReport().tick;
    const uint64_t now = m_clock.TickMilliseconds();
    // Gives 0 when no report has arrived (tick 0) or when the tick clock reads earlier than the
    // report's tick.
    return tick == 0 || now < tick ? 0 : now - tick;
}

// Quiet means a report newer than markTick, with no connections, no uncounted transfer ends and
// nothing in flight. The first quiet call only records that report's tick and returns false. A
// later call returns true once a newer quiet report has arrived, and any non-quiet call starts
// over.
bool CCoreHealth::ReportsNoBrowserSince(uint64_t markTick)
{
    std::lock_guard<std::mutex> lock(m_reportMutex);
    const bool quiet = m_lastReport.tick > markTick && m_lastReport.connections == 0 && m_transferEndTicks.empty() &&
                       m_transfersInFlight.load() == 0;
    if (!quiet) {
        m_firstQuietReportTick = 0;
        return false;
    }
    if (m_firstQuietReportTick == 0) {
        // The report counts every socket the worker holds, those still in their upgrade too;
        // the next report confirms it, as the end of a worker cannot be undone.
        m_firstQuietReportTick = m_lastReport.tick;
        return false;
    }
    return m_lastReport.tick > m_firstQuietReportTick;
}

// Each call lowers the in-flight count by one, whatever the outcome. A success is stamped with the
// tick so that StoreReport can drop it once a later report covers it. A refusal sets the flag
// until the next new report.
void CCoreHealth::EndTransfer(TransferOutcome outcome)
{
    if (outcome == TransferOutcome::kSucceeded) {
        std::lock_guard<std::mutex> lock(m_reportMutex);
        m_transferEndTicks.push_back(m_clock.TickMilliseconds());
    } else if (outcome == TransferOutcome::kSendFailed) {
        m_failedTransfers.fetch_add(1);
    } else if (outcome == TransferOutcome::kRefused) {
        std::lock_guard<std::mutex> lock(m_reportMutex);
        m_refusedSinceReport = true;
    }
    m_transfersInFlight.fetch_sub(1);
}

} // namespace NsSupervisor
