#pragma once
// The supervisor's handle on one worker process: its id, command pipe, report area and
// process. The pool manager holds handles through ICalvaneCoreHandler.

#include "supervisor/SocketHandler.h"

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class IProcess;

namespace NsSupervisor {

// How a hand-over of one browser socket ended.
enum class TransferResult {
    kTransferred,
    kRefused,    // the worker answered that it could not take it; it stays in service
    kNotSent,    // a zombie, or not ready within the readiness time-out (then marked a zombie)
    kUnanswered, // no answer within the acknowledgement time-out: marked a zombie
};

class ICalvaneCoreHandler {
public:
    virtual ~ICalvaneCoreHandler() = default;

    // A report has been read and the pipe is connected.
    virtual bool IsReady() = 0;
    virtual int64_t GetAgeMs() = 0;
    virtual int GetPort() = 0;
    virtual Json::Value GetStatusJson(bool zombieView) = 0;
    virtual uint32_t GetLoad() = 0;
    virtual void LogStatus() = 0;
    virtual bool IsAlive() = 0;
    virtual bool HasFailedTransfers() = 0;
    virtual int64_t GetIdleTimeMs() = 0;
    virtual std::shared_ptr<IProcess> GetProcess() = 0;
    // Takes a slot for a transfer; SendTransferInformation gives it back. The pool manager
    // reserves under its lock, so concurrent choices see each other's transfers.
    virtual void ReserveTransfer() = 0;
    // Hands the socket to the worker over its pipe (the caller reserved a slot) and waits for
    // the acknowledgement; a worker that is not ready in time or does not answer is marked a
    // zombie. A worker that refuses (kAckFailure) counts as full until its next report.
    virtual TransferResult SendTransferInformation(const SocketHandlerPtr& socket) = 0;
    // The worker refused a hand-over since its last report.
    virtual bool IsRefusingTransfers() = 0;
    // Sends the level over the pipe; true when the worker acknowledged it.
    virtual bool ChangeLogLevel(int level) = 0;
    // False once the process has ended (its exit code is then kept).
    virtual bool CheckProcess() = 0;
    virtual bool IsZombie() = 0;
    virtual void MarkZombie() = 0;
    virtual int64_t GetZombieAgeMs() = 0;
    // A zombie that has reported again since it was marked and whose reports show that it
    // serves no browser, nor is about to (no hand-over in flight or just done): ending it
    // costs nobody anything. Reads its latest report.
    virtual bool ServesNoBrowser() = 0;
    // Force: the process is killed; otherwise it is asked to stop (SIGTERM).
    virtual void Terminate(bool force) = 0;
    // "[PID = %6, Port = %6, coreId = <id>, comm = 0|1]"
    virtual std::string GetDescription() = 0;
    virtual Json::Value GetConnectionDetails() = 0;
    // Reads the report head; may mark the worker a zombie.
    virtual void HealthCheck() = 0;
    // The worker has been ready at least once.
    virtual bool HasBeenReady() = 0;
    // The exit code of the ended process; only when CheckProcess or IsAlive found it ended.
    virtual uint32_t GetExitCode() = 0;
};

using CoreHandlerPtr = std::shared_ptr<ICalvaneCoreHandler>;

struct MasterConfig;
class ISupervisorClock;

// Launches a worker: `programFolder` + "CalvaneCore" on `port`. The handle reads as not alive
// when the worker could not be started.
CoreHandlerPtr CreateCoreHandler(int port, const std::string& programFolder, const MasterConfig& config,
                                 const ISupervisorClock& clock);

// The worker's arguments after the program name.
std::vector<std::string> BuildCoreArguments(int port, const std::string& coreId, uint32_t supervisorProcessId,
                                            bool bypass);

// The connection details text of a report area (length at 16, text at 20); empty when the
// length is 0 or points past the area.
std::optional<std::string> CopyReportDetails(const uint8_t* area, uint32_t areaSize);
// The details as JSON; null when the text is not JSON.
Json::Value ParseConnectionDetails(const std::string& text);

// The report area's size for `maxConnections` connections; 0 when it would not fit 32 bits.
uint32_t ReportAreaSize(int64_t maxConnections);

// Right-aligned in 6 characters: how sockets and process ids show in log lines.
std::string Width6(uint64_t value);

} // namespace NsSupervisor
