#pragma once
// What the supervisor knows of one worker's load from its report area: the head of the last
// report read, the transfers since then and in flight, the idle time and the delayed checks.
// Check runs for one worker at a time (its own lock); the other operations from any thread.

#include "supervisor/SupervisorClock.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class CSharedMemory;

namespace NsSupervisor {

struct ReportHead {
    uint64_t tick = 0;        // 0 until the worker's first report
    uint64_t connections = 0; // capped when read
};

class CCoreHealth {
public:
    // A connection count above this in a report is taken as this.
    static constexpr uint64_t kMaxReportedConnections = 1u << 24;
    // A worker reports once a second, each report a little after the last one's second is
    // over; a report counts as late only once it is older than the check interval and than
    // this, so a check interval of one second does not make healthy workers zombies.
    static constexpr uint64_t kLateReportMs = 1500;

    CCoreHealth(const ISupervisorClock& clock, int64_t healthCheckIntervalMs);

    // Reads the report head under its lock and updates the state; true when the worker is to
    // be marked a zombie (the third delayed check in a row, or one that took over twice the
    // interval). `description` leads the log lines.
    bool Check(CSharedMemory* memory, const std::string& description);

    // Takes a report that has arrived since the last check without counting a check; for
    // readiness, which cannot wait a whole interval for the next check.
    void Refresh(CSharedMemory* memory);

    // The count of consecutive failed reads of the connection details.
    void CountDetailsRead(bool succeeded);
    uint32_t GetDetailsReadFailures() const { return m_detailsReadFailures.load(); }

    ReportHead GetLastReport() const;
    // Reported connections + transfers since that report + transfers in flight.
    uint32_t GetLoad() const;
    // How long the worker has reported no connections; 0 while it has some.
    int64_t GetIdleTimeMs() const;
    // Milliseconds since the tick of the last report; 0 before the first one.
    uint64_t GetStalenessMs() const;
    uint16_t GetDelayedCheckCount() const { return m_delayedCheckCount.load(); }

    // A transfer holds a slot from its reservation to its end.
    void ReserveTransfer() { m_transfersInFlight.fetch_add(1); }
    // kRefused: the worker could not take the socket; it counts as full until its next report.
    enum class TransferOutcome { kSucceeded, kSendFailed, kRefused, kNotSent };
    void EndTransfer(TransferOutcome outcome);
    // A transfer was refused since the last report read here.
    bool IsRefusingSinceReport() const;
    uint32_t GetTransfersInFlight() const { return static_cast<uint32_t>(m_transfersInFlight.load()); }
    // Transfers that ended after the worker wrote its last report read here.
    uint32_t GetTransfersSinceReport() const;
    uint32_t GetFailedTransfers() const { return static_cast<uint32_t>(m_failedTransfers.load()); }

    // For a worker marked a zombie at `markTick` (the report clock): true once two reports in a
    // row, both written after the mark, showed no connection, with no transfer in flight or
    // ended since them. A zombie that has not reported since its mark (stopped, or stalled)
    // never passes on the report it left before, whatever that one showed. Call it once per
    // look at the zombie, after taking its latest report.
    bool ReportsNoBrowserSince(uint64_t markTick);

private:
    bool ReadHead(CSharedMemory* memory, uint32_t lockWaitMs, ReportHead& head) const;
    void StoreReport(const ReportHead& head);

    const ISupervisorClock& m_clock;
    int64_t m_intervalMs;
    std::mutex m_checkMutex; // one check at a time
    mutable std::mutex m_reportMutex;
    ReportHead m_lastReport;
    bool m_idle = false;
    int64_t m_idleSinceNanoseconds = 0;
    std::atomic<uint16_t> m_delayedCheckCount{0};
    std::vector<uint64_t> m_transferEndTicks; // under m_reportMutex: successful transfers by their end
    bool m_refusedSinceReport = false;        // under m_reportMutex
    uint64_t m_firstQuietReportTick = 0;      // under m_reportMutex: see ReportsNoBrowserSince
    std::atomic<int32_t> m_transfersInFlight{0};
    std::atomic<int32_t> m_failedTransfers{0};
    std::atomic<uint32_t> m_detailsReadFailures{0};
};

} // namespace NsSupervisor
