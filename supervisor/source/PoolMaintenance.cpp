// Pool maintenance: launches and their back-off, the load monitor's pass (health and load,
// sweeps of dead, stalled and old workers, cool-down of idle surplus workers).

#include "supervisor/CalvaneManager.h"
#include "supervisor/SystemQueries.h"

#include <boost/log/trivial.hpp>

#include <algorithm>
#include <iomanip>

namespace NsSupervisor {

namespace {

// The launch back-off starts at 500 ms, doubles with each consecutive failed launch, and stops at
// 30 s.
constexpr int64_t kFirstLaunchBackOffMs = 500;
constexpr int64_t kLongestLaunchBackOffMs = 30000;
constexpr int64_t kMillisecondsPerMinute = 60000;

} // namespace

// Returns null when stopping, when cores plus zombies fill the limit, during back-off, when no
// port is free, or when the factory gives no live worker. Only the last two count as failed
// launches. The port search skips the ports of current cores, starting at nCoreBasePort.
// m_coreLaunches counts every attempt that gets this far, including one with no free port. A live
// worker joins both m_cores and m_launchesUnsettled, and SettleLaunches judges it later.
CoreHandlerPtr CCalvaneManager::LaunchNewCore()
{
    std::lock_guard<std::recursive_mutex> pool(m_poolMutex);
    if (m_stop.load()) {
        return nullptr;
    }
    if (!HasRoomForCore()) {
        // A zombie's process still runs (and may still serve its browsers): it counts.
        BOOST_LOG_TRIVIAL(error) << "Already have " << m_cores.size() << " cores and " << m_zombies.size()
                                 << " zombies. Max Core count is " << m_config.nMaxCalvaneCores;
        return nullptr;
    }
    const int64_t now = m_clock.SteadyNanoseconds();
    if (now < m_launchNotBefore) {
        BOOST_LOG_TRIVIAL(info) << "Holding back the launch of a core for "
                                << NanosecondsToMilliseconds(m_launchNotBefore - now) << "ms after "
                                << m_consecutiveLaunchFailures << " failed launches in a row";
        return nullptr;
    }
    std::vector<uint32_t> ports;
    for (const auto& core : m_cores) {
        ports.push_back(static_cast<uint32_t>(core->GetPort()));
    }
    const auto port = FindFreePort(m_config.nCoreBasePort, ports);
    BOOST_LOG_TRIVIAL(info) << "Launching a new core";
    m_coreLaunches.fetch_add(1);
    CoreHandlerPtr core = port ? m_factory(static_cast<int>(*port)) : nullptr;
    if (!port) {
        BOOST_LOG_TRIVIAL(error) << "No free port for a new core from " << m_config.nCoreBasePort << " to 65535";
    }
    if (!core || !core->IsAlive()) {
        BOOST_LOG_TRIVIAL(error) << "Could not launch a new core. Current core count is " << m_cores.size();
        CountFailedLaunch();
        return nullptr;
    }
    if (m_stop.load()) {
        core->Terminate(true); // the stop has already ended the pool
        return nullptr;
    }
    m_cores.push_back(core);
    m_launchesUnsettled.push_back(core);
    BOOST_LOG_TRIVIAL(info) << "New Core " << core->GetDescription() << " launched.";
    BOOST_LOG_TRIVIAL(info) << "Have " << m_cores.size() << "/" << m_config.nMaxCalvaneCores << " cores.";
    return core;
}

void CCalvaneManager::CountFailedLaunch()
{
    ++m_consecutiveLaunchFailures;
    // Failures 1, 2, 3 and so on give 500, 1000, 2000 ms and so on; the 7th would be 32000 and is
    // capped at 30000. The shift is held to 16 so it cannot overflow.
    const int64_t backOff = std::min(kFirstLaunchBackOffMs << std::min<uint32_t>(m_consecutiveLaunchFailures - 1, 16),
                                     kLongestLaunchBackOffMs);
    m_launchNotBefore = m_clock.SteadyNanoseconds() + backOff * 1000000;
    // Equality rather than >= means the stop is requested only once, on the failure that reaches
    // the limit.
    if (m_consecutiveLaunchFailures == m_config.nMaxFailedCoreLaunch) {
        BOOST_LOG_TRIVIAL(error) << "Could not launch a new core for " << m_config.nMaxFailedCoreLaunch
                                 << " times in a row.";
        BOOST_LOG_TRIVIAL(error) << "Stopping service";
        RequestStop(StopReason::kFailure);
    }
}

bool CCalvaneManager::HasRoomForCore() const
{
    // A negative core limit counts as 0, which leaves no room.
    return m_cores.size() + m_zombies.size() < static_cast<size_t>(std::max(m_config.nMaxCalvaneCores, 0));
}

// A launch has succeeded once its worker became ready; a worker that died, or was given up as
// a zombie, before that is a failed launch.
void CCalvaneManager::SettleLaunches()
{
    std::lock_guard<std::recursive_mutex> pool(m_poolMutex);
    std::vector<CoreHandlerPtr> unsettled;
    // A copy is walked because a stop requested from CountFailedLaunch can change the pool while
    // this loop runs. An early return leaves m_launchesUnsettled unchanged.
    for (const CoreHandlerPtr& core : std::vector<CoreHandlerPtr>(m_launchesUnsettled)) {
        const bool inPool = std::find(m_cores.begin(), m_cores.end(), core) != m_cores.end();
        const bool isZombie = std::find(m_zombies.begin(), m_zombies.end(), core) != m_zombies.end();
        if (!inPool && !isZombie) {
            continue; // ended by the pool itself: not a launch failure
        }
        // One worker that has been ready clears the failure streak and the back-off.
        if (core->HasBeenReady()) {
            m_consecutiveLaunchFailures = 0;
            m_launchNotBefore = 0;
        } else if (!core->IsAlive() || core->IsZombie() || isZombie) {
            BOOST_LOG_TRIVIAL(error) << "Core " << core->GetDescription()
                                     << (core->IsAlive() ? " never became ready" : " ended before it became ready");
            CountFailedLaunch();
            if (m_stop.load()) {
                return; // the stop has emptied the pool
            }
        } else {
            // Alive, not a zombie and not yet ready: it is judged again next pass.
            unsettled.push_back(core);
        }
    }
    m_launchesUnsettled = std::move(unsettled);
}

bool CCalvaneManager::IsUnderloaded(uint32_t load) const
{
    // With 100 max connections and a load factor of 80, a load of 79 is underloaded and 80 is not.
    // The 64-bit product cannot overflow.
    return uint64_t{load} * 100 <
           static_cast<uint64_t>(m_config.nMaxConnections) * static_cast<uint64_t>(std::max(m_config.nLoadFactor, 0));
}

void CCalvaneManager::CheckLoad()
{
    // Works on a returned vector, so health checks run without the pool lock being held.
    std::vector<CoreHandlerPtr> cores = GetCores();
    if (cores.empty()) {
        std::lock_guard<std::recursive_mutex> pool(m_poolMutex);
        BOOST_LOG_TRIVIAL(warning) << "had no cores, Launching fresh set";
        // With no cores, launches up to MinUnderloadedCores. After a failed launch the back-off
        // makes the remaining calls in this loop return null.
        for (int32_t launched = 0; launched < m_config.nMinUnderloadedCores && HasRoomForCore() && !m_stop.load();
             ++launched) {
            LaunchNewCore();
        }
        return;
    }
    // Outside the pool lock: a worker whose report lock is held up delays only this pass.
    for (const auto& core : cores) {
        if (m_stop.load()) {
            return; // a stop waits for at most one health check
        }
        core->HealthCheck();
    }
    std::lock_guard<std::recursive_mutex> pool(m_poolMutex);
    // Cannot be 0 here: cores is not empty and checkLimits requires MaxConnections ≥ 1.
    const uint64_t maxLoad = static_cast<uint64_t>(cores.size()) * static_cast<uint64_t>(m_config.nMaxConnections);
    uint64_t totalLoad = 0;
    uint32_t underloaded = 0;
    for (const auto& core : cores) {
        const uint32_t load = core->GetLoad();
        core->LogStatus();
        totalLoad += load;
        if (IsUnderloaded(load)) {
            ++underloaded;
        }
    }
    BOOST_LOG_TRIVIAL(info) << "Current load=" << totalLoad << " Max Load=" << maxLoad
                            << " Load Percent=" << static_cast<double>(totalLoad) * 100 / static_cast<double>(maxLoad)
                            << " Load Threshold percent=" << m_config.nLoadFactor;
    const uint64_t handled = m_handledTransfers.load();
    if (handled != 0) {
        BOOST_LOG_TRIVIAL(info) << "Average transfer time " << std::setw(10) << std::setprecision(5)
                                << static_cast<double>(m_transferTimeTotal.load()) / static_cast<double>(handled)
                                << " msec for " << handled << " transfers";
    }
    const uint32_t minimum = static_cast<uint32_t>(m_config.nMinUnderloadedCores);
    // Room is tested once; LaunchNewCore checks the limit again on each call, so the loop cannot
    // pass it.
    if (underloaded < minimum && HasRoomForCore()) {
        BOOST_LOG_TRIVIAL(info) << "need " << minimum - underloaded << " cores. Launching them all";
        for (uint32_t launched = underloaded; launched < minimum && !m_stop.load(); ++launched) {
            LaunchNewCore();
        }
    }
}

// Returns true when the core leaves m_cores. Dead, zombie and failed-process cores leave, and only
// a zombie is moved to m_zombies. A ready core stays. A core not yet ready stays until its age
// passes readynessTimeout: with 30000 ms, an age of 30001 ms makes it a zombie.
bool CCalvaneManager::SweepCore(const CoreHandlerPtr& core)
{
    const std::string description = core->GetDescription();
    if (!core->IsAlive()) {
        BOOST_LOG_TRIVIAL(warning) << "Core " << description << " Died unexpectedly, Exit Code = " << core->GetExitCode();
        return true;
    }
    if (core->IsZombie()) {
        BOOST_LOG_TRIVIAL(warning) << "Core " << description << " has become a Zombie!!!";
        m_zombies.push_back(core);
        return true;
    }
    if (!core->CheckProcess()) {
        BOOST_LOG_TRIVIAL(info) << "Core " << description << " Died with exit code = " << core->GetExitCode();
        return true;
    }
    if (core->IsReady()) {
        return false;
    }
    const int64_t age = core->GetAgeMs();
    if (age <= m_config.readynessTimeout) {
        return false;
    }
    BOOST_LOG_TRIVIAL(warning) << "Moving Core " << description << " to Zombie list as its not ready even after "
                               << age << "ms";
    core->MarkZombie(); // so that its zombie age counts and it is killed in time
    m_zombies.push_back(core);
    return true;
}

// A zombie that still serves browsers keeps them until its time is up; one that has recovered
// and serves none only holds a place under the core limit, so it goes at once.
bool CCalvaneManager::SweepZombie(const CoreHandlerPtr& zombie)
{
    // A dead zombie leaves the list at once.
    if (!zombie->IsAlive()) {
        return true;
    }
    const int64_t age = zombie->GetZombieAgeMs();
    // zombieTerminationTimeout is in minutes, so 5 gives a limit of 300000 ms.
    const int64_t limit = static_cast<int64_t>(m_config.zombieTerminationTimeout) * kMillisecondsPerMinute;
    if (age > limit) {
        BOOST_LOG_TRIVIAL(warning) << "Core " << zombie->GetDescription() << " has been a Zombie for too long ("
                                   << age / kMillisecondsPerMinute << "/" << m_config.zombieTerminationTimeout
                                   << " minutes). Killing it.";
    } else if (zombie->ServesNoBrowser()) {
        BOOST_LOG_TRIVIAL(warning) << "Core " << zombie->GetDescription()
                                   << " serves no browser as a Zombie; ending it to free its place";
    } else {
        return false;
    }
    ++m_killedZombies;
    zombie->Terminate(true);
    // Reports removal only if the process is gone after Terminate; a zombie that survives stays
    // listed and is tried again next pass.
    return !zombie->IsAlive();
}

// Ends idle cores (load 0), in m_cores order, while more cores are underloaded than
// MinUnderloadedCores. A core idle for less than cooldownInterval is skipped, yet still lowers the
// count. With 4 underloaded and a minimum of 2, at most the first two idle cores are considered.
void CCalvaneManager::CoolDown()
{
    uint32_t underloaded = 0;
    std::vector<CoreHandlerPtr> idle;
    for (const auto& core : m_cores) {
        const uint32_t load = core->GetLoad();
        if (IsUnderloaded(load)) {
            ++underloaded;
        }
        if (load == 0) {
            idle.push_back(core);
        }
    }
    const uint32_t minimum = static_cast<uint32_t>(m_config.nMinUnderloadedCores);
    for (auto next = idle.begin(); underloaded > minimum && next != idle.end(); ++next, --underloaded) {
        const CoreHandlerPtr& core = *next;
        const int64_t idleTime = core->GetIdleTimeMs();
        if (idleTime < m_config.cooldownInterval) {
            BOOST_LOG_TRIVIAL(debug) << "Core " << core->GetDescription() << " cooling down for only " << idleTime
                                     << "msec!!!";
            continue;
        }
        core->Terminate(true);
        m_cores.erase(std::remove(m_cores.begin(), m_cores.end(), core), m_cores.end());
    }
}

void CCalvaneManager::MaintainPool()
{
    // Runs before the pool lock is taken here, since SettleLaunches takes the recursive lock
    // itself and may request a stop.
    SettleLaunches();
    std::lock_guard<std::recursive_mutex> pool(m_poolMutex);
    if (m_stop.load()) {
        return;
    }
    std::vector<CoreHandlerPtr> kept;
    for (const auto& core : m_cores) {
        if (!SweepCore(core)) {
            kept.push_back(core);
        }
    }
    m_cores = std::move(kept);
    // Zombies are swept after cores, so a core made a zombie in this pass is checked by
    // SweepZombie in the same pass.
    std::vector<CoreHandlerPtr> zombies;
    for (const auto& zombie : m_zombies) {
        if (!SweepZombie(zombie)) {
            zombies.push_back(zombie);
        }
    }
    m_zombies = std::move(zombies);
    if (m_cores.empty() && HasRoomForCore()) {
        LaunchNewCore();
    }
    // Cool-down runs only when more than one core is left.
    if (m_cores.size() > 1) {
        CoolDown();
    }
    for (const auto& zombie : m_zombies) {
        BOOST_LOG_TRIVIAL(debug) << "Zombie core " << zombie->GetDescription() << " still alive after "
                                 << zombie->GetZombieAgeMs() << "ms";
    }
}

void CCalvaneManager::LoadMonitorPass()
{
    // MaintainPool is skipped when CheckLoad returned because of a stop.
    CheckLoad();
    if (!m_stop.load()) {
        MaintainPool();
    }
}

void CCalvaneManager::LoadMonitorThread()
{
    while (!m_stop.load()) {
        const int64_t passStart = m_clock.SteadyNanoseconds();
        LoadMonitorPass();
        const int64_t spent = NanosecondsToMilliseconds(m_clock.SteadyNanoseconds() - passStart);
        // Sleeps the interval minus the time the pass took: a 300 ms pass with a 1000 ms interval
        // sleeps 700 ms.
        SleepUnlessStopping(m_config.healthCheckInterval - spent);
    }
}

} // namespace NsSupervisor
