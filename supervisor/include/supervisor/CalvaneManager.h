#pragma once
// The supervisor's pool of workers: launches them, waits until they report, accepts browser
// connections on the WebSocket port and hands each to the least-loaded ready worker, watches
// their reports, replaces dead ones, moves stalled ones to the zombie list and kills old
// zombies, and ends idle surplus workers.
//
// Run ends in serving the HTTP control interface (ControlServer.h) on its caller's thread until
// the stop; the endpoints are the Handle* members.
//
// Threads: Run's caller, the load monitor, the acceptor and the "Ws Transferer" pool. The
// pool lock (recursive, so a launch may run inside a worker choice or a pass) guards both
// lists, the launch path and the launch-failure state; health checks run outside it on a
// snapshot. RequestStop may come from any thread and never joins; Run joins every thread
// it started before it returns.

#include "supervisor/CalvaneManagerInterface.h"
#include "supervisor/ControlQuery.h"
#include "supervisor/ControlServer.h"
#include "supervisor/CoreHandler.h"
#include "supervisor/CredentialThrottle.h"
#include "supervisor/MasterConfig.h"
#include "supervisor/Repackager.h"
#include "supervisor/SocketHandler.h"
#include "supervisor/SupervisorClock.h"

#include "platform/RateLimitedLog.h"

#include <json/writer.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace NsSupervisor {

class CCalvaneManager : public ICalvaneManager {
public:
    // Makes the handle of a new worker on a port; the handle launches it.
    using CoreFactory = std::function<CoreHandlerPtr(int port)>;

    static constexpr size_t kMaxWaitingTransfers = 1024;
    // How long a stop waits for the workers to close their browsers and end by themselves.
    static constexpr int64_t kWorkerStopBoundMs = 5000;

    // Workers and the repackager come from `programFolder` (ending in "/"). The control port
    // is bound here (0: a free one), so requests wait for Run's loop from the start.
    CCalvaneManager(const MasterConfig& config, const std::string& programFolder,
                    const ISupervisorClock& clock = SystemSupervisorClock());
    // Workers come from `factory` (tests); the repackager from `programFolder`.
    CCalvaneManager(const MasterConfig& config, CoreFactory factory,
                    const ISupervisorClock& clock = SystemSupervisorClock(), const std::string& programFolder = "");
    CCalvaneManager(const CCalvaneManager&) = delete;
    CCalvaneManager& operator=(const CCalvaneManager&) = delete;
    // Stops and joins what Run left (nothing when Run returned).
    ~CCalvaneManager() override;

    // The control port is open.
    bool IsInitialized() const;
    uint16_t GetControlPort() const;

    // Launches the first workers, waits until they are ready, opens the WebSocket port and
    // accepts on it, calls `onRunning`, then serves control requests until the stop; joins its threads and
    // returns 0 after a requested stop, non-zero when the supervisor stopped itself on a
    // failure (the port could not be opened, launches failed too often).
    int Run(const std::function<void()>& onRunning = {});

    // Starts the orderly stop: ends every worker and wakes every thread. Later calls only log.
    void RequestStop();
    bool IsStopping() const { return m_stop.load(); }

    // The policy steps, each under the pool lock; public for tests.
    CoreHandlerPtr LaunchNewCore();
    // The worker for a new connection with its slot reserved, or empty (none fits, no launch);
    // then `refusal` tells why.
    CoreHandlerPtr ChooseCore(const std::string& socketText, std::string* refusal = nullptr);
    void CheckLoad();
    // Sweeps, replacement of an empty pool, cool-down.
    void MaintainPool();
    void LoadMonitorPass();
    void TransferSocket(const SocketHandlerPtr& socket, int64_t acceptNanoseconds);

    std::vector<CoreHandlerPtr> GetCores();
    std::vector<CoreHandlerPtr> GetZombies();
    uint64_t GetKilledZombieCount();
    uint64_t GetHandledTransferCount() const { return m_handledTransfers.load(); }
    int64_t GetCoreLaunchCount() const { return m_coreLaunches.load(); }
    int32_t GetEnqueuedTransferCount() const { return m_enqueuedTransfers.load(); }
    // The WebSocket port's listener (-1 before Run opened it).
    int GetListenerDescriptor();

    // One control request (GET or POST), answered; public for tests.
    ControlResponse HandleControlRequest(const ControlRequest& request);
    RepackagerStart LaunchRepackager(const std::string& url, const std::string& ticket);
    // Republishing has an entry point but nothing to start: both answer false.
    bool LaunchRepublisher(const std::string& url, const std::string& ticket);
    bool OnRepublisherExited(const std::string& name) override;
    // The configured pair, compared in constant time; false while none is configured.
    bool CheckCredentials(const std::string& user, const std::string& password) const;

private:
    enum class StopReason { kRequested, kFailure };

    void RequestStop(StopReason reason);
    bool SweepCore(const CoreHandlerPtr& core);
    bool SweepZombie(const CoreHandlerPtr& zombie);
    void CoolDown();
    void SettleLaunches();
    void CountFailedLaunch();
    bool IsUnderloaded(uint32_t load) const;
    // Workers and zombies together are below the core limit (under the pool lock).
    bool HasRoomForCore() const;
    // Asks every worker of the stop to end, waits for them up to kWorkerStopBoundMs and kills
    // the rest; on Run's thread (or the destructor's) once the other threads are joined.
    void EndStoppedWorkers();
    void WaitForInitialCores(int64_t runStart);
    bool OpenListener();
    void AcceptorThread();
    void LoadMonitorThread();
    // Sleeps up to `milliseconds`; false when the stop came.
    bool SleepUnlessStopping(int64_t milliseconds);
    void JoinThreads();
    // The end of a stop, on Run's thread (or the destructor's): joins the threads, ends the
    // stopped workers and then logs "All Done", the stop's last line.
    void FinishStop();

    // The control endpoints, on Run's thread one at a time.
    ControlResponse HandleGet(const ControlRequest& request);
    ControlResponse HandlePost(const ControlRequest& request);
    ControlResponse SendHealthCheck();
    ControlResponse ChangeLogLevels(const QueryParameters& parameters);
    ControlResponse SendConnectionDetails();
    ControlResponse StartRepackager(const QueryParameters& parameters);
    ControlResponse Quit();
    void TerminateCore(const QueryParameters& parameters);
    void KillZombies();
    // Logs a request refused for its credentials, at most once a second with the count.
    void LogRefusedCredentials();
    // The line for `refused` requests refused for their credentials since the last such line.
    static void WriteRefusedCredentialsLine(uint64_t refused);
    // The 429 answer for an address that failed its credentials too often lately; nothing
    // when its credentials may be checked.
    std::optional<ControlResponse> SlowDownGuessing(const std::string& sourceAddress);
    // A request refused for its credentials: logged (LogRefusedCredentials) and counted against
    // its address; logs, at most once a second, when that leaves the address slowed down.
    void RefuseCredentials(const std::string& sourceAddress);
    // The line for `slowed` slow-downs of guessing addresses since the last such line, when no
    // later one names an address.
    static void WriteSlowedGuessingLine(uint64_t slowed);
    // The lines for browser connections refused, by kind, since the last line of that kind.
    static void WriteRejectedConnectionsLine(uint64_t rejected);
    static void WriteRefusedByCoreLine(uint64_t refused);
    static void WriteClosedUnqueuedLine(uint64_t closed);

    const MasterConfig m_config;
    const ISupervisorClock& m_clock;
    CoreFactory m_factory;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_failed{false};
    std::mutex m_stopMutex;
    std::condition_variable m_stopSignal;

    std::recursive_mutex m_poolMutex;
    std::vector<CoreHandlerPtr> m_cores;
    std::vector<CoreHandlerPtr> m_zombies;
    std::vector<CoreHandlerPtr> m_launchesUnsettled; // launched, neither ready nor dead yet
    std::vector<CoreHandlerPtr> m_stoppedWorkers;    // asked to end by the stop, not yet waited for
    uint64_t m_killedZombies = 0;
    uint32_t m_consecutiveLaunchFailures = 0;
    int64_t m_launchNotBefore = 0; // steady ns; launches back off after failures

    std::atomic<int32_t> m_enqueuedTransfers{0};
    std::atomic<int64_t> m_transferTimeTotal{0};
    std::atomic<uint64_t> m_handledTransfers{0};
    std::atomic<int64_t> m_coreLaunches{0};

    std::mutex m_listenerMutex;
    SocketHandlerPtr m_listener;
    std::thread m_loadMonitor;
    std::thread m_acceptor;

    CRepackagerLauncher m_repackagers;
    std::mutex m_writerMutex; // guards the compact writer
    std::unique_ptr<Json::StreamWriter> m_compactWriter;
    std::unique_ptr<CControlServer> m_controlServer;
    CRateLimitedLog m_refusedCredentials{&CCalvaneManager::WriteRefusedCredentialsLine};
    CCredentialThrottle m_credentialThrottle{m_clock};
    CRateLimitedLog m_slowedGuessing{&CCalvaneManager::WriteSlowedGuessingLine};
    // A burst of browser connections that cannot be served is logged at most once a second
    // for each way it is refused, with the count: no core could take them; the chosen core
    // could not take the socket; too many wait for a transfer already.
    CRateLimitedLog m_rejectedConnections{&CCalvaneManager::WriteRejectedConnectionsLine};
    CRateLimitedLog m_refusedByCore{&CCalvaneManager::WriteRefusedByCoreLine};
    CRateLimitedLog m_closedUnqueued{&CCalvaneManager::WriteClosedUnqueuedLine};
};

} // namespace NsSupervisor
