/*
 * Owns the pool of worker processes and the supervisor's lifecycle. Run launches the minimum
 * number of workers and starts the load monitor, waits until all workers are ready, opens the
 * listener and starts the acceptor, then serves control requests until the stop. RequestStop sets
 * m_stop once, wakes every waiter, stops the control server and asks each worker and zombie to
 * end, moving them to m_stoppedWorkers. FinishStop then joins the threads, waits a bounded time
 * for the workers and kills stragglers. m_poolMutex guards the worker lists; the getters hand out
 * copies so callers can iterate without the lock.
 */
#include "supervisor/CalvaneManager.h"

#include "platform/LogSetup.h"
#include "platform/RateLimitedLogRegistry.h"

#include <boost/log/trivial.hpp>

#include <algorithm>
#include <chrono>

namespace NsSupervisor {

namespace {

// Poll interval both for initial readiness and for stopped workers to end.
constexpr int64_t kReadinessPollMs = 10;
constexpr const char* kRepackagerProgramName = "Repackager";

void logAndFlush(const std::string& line)
{
    BOOST_LOG_TRIVIAL(info) << line;
    FlushLog();
}

} // namespace

CCalvaneManager::CCalvaneManager(const MasterConfig& config, const std::string& programFolder,
                                 const ISupervisorClock& clock)
    : CCalvaneManager(config,
                      [config, programFolder, &clock](int port) {
                          // The factory copies config and programFolder but keeps a reference to
                          // clock, so clock must outlive the manager.
                          return CreateCoreHandler(port, programFolder, config, clock);
                      },
                      clock, programFolder)
{
}

CCalvaneManager::CCalvaneManager(const MasterConfig& config, CoreFactory factory, const ISupervisorClock& clock,
                                 const std::string& programFolder)
    : m_config(config), m_clock(clock), m_factory(std::move(factory)),
      m_repackagers(programFolder + kRepackagerProgramName, config.bBypassMode)
{
    BOOST_LOG_TRIVIAL(info) << "Starting Calvane Manager. HealthCheck port=" << m_config.nHealthCheckPort
                            << ", Base WS port=" << m_config.nWSBasePort;
    Json::StreamWriterBuilder compact;
    // Empty indentation makes this writer emit single-line JSON; SendConnectionDetails uses it
    // under m_writerMutex.
    compact["indentation"] = "";
    m_compactWriter.reset(compact.newStreamWriter());
    m_controlServer = std::make_unique<CControlServer>(
        static_cast<uint16_t>(m_config.nHealthCheckPort), ControlHostNames(),
        [this](const ControlRequest& request) { return HandleControlRequest(request); });
}

bool CCalvaneManager::IsInitialized() const
{
    return m_controlServer->IsListening();
}

uint16_t CCalvaneManager::GetControlPort() const
{
    return m_controlServer->GetPort();
}

// If Run started threads, the full FinishStop runs. Otherwise only the workers moved to
// m_stoppedWorkers are waited for and, past the bound, killed. After a completed Run the threads
// are joined and the list is already empty, so nothing more happens.
CCalvaneManager::~CCalvaneManager()
{
    // Workers launched without Run (or a Run that never ended) must not outlive the pool.
    if (!m_stop.load()) {
        RequestStop();
    }
    if (m_loadMonitor.joinable() || m_acceptor.joinable()) {
        FinishStop();
    } else {
        EndStoppedWorkers();
    }
}

// Takes the list out under the lock, then waits without holding it. It polls every
// kReadinessPollMs until each worker has ended or kWorkerStopBoundMs has passed, then kills what
// is still alive with Terminate(true). Because the list was swapped out, a second call returns at
// once.
void CCalvaneManager::EndStoppedWorkers()
{
    std::vector<CoreHandlerPtr> workers;
    {
        std::lock_guard<std::recursive_mutex> pool(m_poolMutex);
        workers.swap(m_stoppedWorkers);
    }
    if (workers.empty()) {
        return;
    }
    // The real clock: the bound is the service manager's business, not the pool's clock.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWorkerStopBoundMs);
    auto anyAlive = [&workers] {
        return std::any_of(workers.begin(), workers.end(), [](const CoreHandlerPtr& core) { return core->IsAlive(); });
    };
    while (anyAlive() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kReadinessPollMs));
    }
    for (const auto& core : workers) {
        if (core->IsAlive()) {
            logAndFlush("Calvane Core " + core->GetDescription() + " did not end within " +
                        std::to_string(kWorkerStopBoundMs) + "ms of the stop; killing it");
            core->Terminate(true);
        } else {
            logAndFlush("Calvane Core " + core->GetDescription() + " ended with exit code " +
                        std::to_string(core->GetExitCode()));
        }
    }
}

// Workers are launched and waited for before the listener opens, so the first connections find
// ready workers. onRunning is called only if no stop was asked for by then. The wait on
// m_stopSignal covers a control server that never listened. Returns 1 when any RequestStop carried
// kFailure, such as a failed OpenListener.
int CCalvaneManager::Run(const std::function<void()>& onRunning)
{
    const int64_t runStart = m_clock.SteadyNanoseconds();
    for (int32_t launched = 0; launched < m_config.nMinUnderloadedCores && !m_stop.load(); ++launched) {
        LaunchNewCore();
    }
    if (!m_stop.load()) {
        m_loadMonitor = std::thread([this] { LoadMonitorThread(); });
    }
    WaitForInitialCores(runStart);
    // Rechecked after OpenListener so that a stop requested while the listener was being opened
    // keeps the acceptor from starting.
    if (!m_stop.load() && OpenListener() && !m_stop.load()) {
        m_acceptor = std::thread([this] { AcceptorThread(); });
    }
    if (!m_stop.load() && onRunning) {
        onRunning();
    }
    if (IsInitialized()) {
        m_controlServer->Serve(); // until the stop
    }
    {
        std::unique_lock<std::mutex> lock(m_stopMutex);
        m_stopSignal.wait(lock, [this] { return m_stop.load(); });
    }
    FinishStop();
    return m_failed.load() ? 1 : 0;
}

// Polls the pool until every worker reports ready; an empty pool counts as ready at once. Only a
// stop ends the wait early; there is no timeout.
void CCalvaneManager::WaitForInitialCores(int64_t runStart)
{
    for (;;) {
        if (m_stop.load()) {
            return;
        }
        bool allReady = true;
        for (const auto& core : GetCores()) {
            if (!core->IsReady()) {
                allReady = false;
                break;
            }
        }
        if (allReady) {
            BOOST_LOG_TRIVIAL(info) << "Waiting for initial cores to get launched and active "
                                    << NanosecondsToMilliseconds(m_clock.SteadyNanoseconds() - runStart) << "ms";
            return;
        }
        SleepUnlessStopping(kReadinessPollMs);
    }
}

void CCalvaneManager::RequestStop()
{
    RequestStop(StopReason::kRequested);
}

// Only the first call performs the stop. Later calls still log and may set m_failed, so a failure
// reported during a stop still makes Run return 1. m_stop flips under m_stopMutex, the mutex the
// waits use, so no waiter can test the flag and then miss the notification.
void CCalvaneManager::RequestStop(StopReason reason)
{
    logAndFlush("Shutting down!!!");
    if (reason == StopReason::kFailure) {
        m_failed.store(true);
    }
    {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        if (m_stop.exchange(true)) {
            return;
        }
    }
    m_stopSignal.notify_all();
    logAndFlush("Stopping HTTP Server");
    m_controlServer->Stop();
    logAndFlush("Terminating Cores.");
    {
        // Asked, not killed: each worker closes its browsers ("going away") and ends; Run
        // waits for them and kills what is left after the bound.
        std::lock_guard<std::recursive_mutex> pool(m_poolMutex);
        for (const auto& core : m_cores) {
            logAndFlush("Terminating Core " + core->GetDescription() + " with load of " +
                        std::to_string(core->GetLoad()));
            core->Terminate(false);
        }
        logAndFlush("Terminating Zombie Cores.");
        for (const auto& zombie : m_zombies) {
            zombie->Terminate(false);
        }
        logAndFlush("Clearing core storage");
        // Kept here so EndStoppedWorkers can wait for these processes after the pool has been
        // emptied.
        m_stoppedWorkers.insert(m_stoppedWorkers.end(), m_cores.begin(), m_cores.end());
        m_stoppedWorkers.insert(m_stoppedWorkers.end(), m_zombies.begin(), m_zombies.end());
        m_cores.clear();
        m_launchesUnsettled.clear();
    }
    logAndFlush("Closing WS listener");
    std::lock_guard<std::mutex> listener(m_listenerMutex);
    if (m_listener) {
        m_listener->Shutdown(); // wakes the acceptor; closed once it has been joined
    }
}

// The listener is closed only after the acceptor has been joined, so its descriptor number cannot
// be freed and reused while accept4 may still use it.
void CCalvaneManager::JoinThreads()
{
    logAndFlush("Waiting for WS Acceptor thread to exit");
    if (m_acceptor.joinable()) {
        m_acceptor.join();
    }
    {
        std::lock_guard<std::mutex> listener(m_listenerMutex);
        if (m_listener) {
            m_listener->Close();
        }
    }
    logAndFlush("waiting for Core load monitor to finish");
    if (m_loadMonitor.joinable()) {
        m_loadMonitor.join();
    }
}

void CCalvaneManager::FinishStop()
{
    JoinThreads();
    EndStoppedWorkers();
    // Counts of repeated lines still held back belong before the last line.
    CRateLimitedLogRegistry::Process().WriteAllHeldBack();
    logAndFlush("All Done");
}

// Waits up to milliseconds, treating a negative value as 0, and wakes early on a stop. Returns
// true when the full time passed and false when a stop was requested.
bool CCalvaneManager::SleepUnlessStopping(int64_t milliseconds)
{
    std::unique_lock<std::mutex> lock(m_stopMutex);
    return !m_stopSignal.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(milliseconds, 0)),
                                  [this] { return m_stop.load(); });
}

// Returns a copy so callers can call slow worker methods without holding m_poolMutex.
std::vector<CoreHandlerPtr> CCalvaneManager::GetCores()
{
    std::lock_guard<std::recursive_mutex> pool(m_poolMutex);
    return m_cores;
}

std::vector<CoreHandlerPtr> CCalvaneManager::GetZombies()
{
    std::lock_guard<std::recursive_mutex> pool(m_poolMutex);
    return m_zombies;
}

uint64_t CCalvaneManager::GetKilledZombieCount()
{
    std::lock_guard<std::recursive_mutex> pool(m_poolMutex);
    return m_killedZombies;
}

int CCalvaneManager::GetListenerDescriptor()
{
    std::lock_guard<std::mutex> listener(m_listenerMutex);
    // -1 until OpenListener has succeeded.
    return m_listener ? m_listener->Get() : -1;
}

} // namespace NsSupervisor
