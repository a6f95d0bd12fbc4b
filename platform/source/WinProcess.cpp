/*
 * Wraps one operating-system process, either opened by id or started here with posix_spawn, and
 * watches it through a process descriptor instead of the bare id. The descriptor turns readable
 * when the process ends, so Wait, HasEnded and IsRunning poll it. GetExitCode reads the status
 * through it, and Terminate and SendTerminationRequest signal through it. Exit status is cached in
 * m_exitCode only for a child started here, because reaping can succeed once. The code given to
 * Terminate is kept under the same mutex and replaces the raw SIGKILL status. CPU figures come
 * from the difference between successive samples of kernel plus user time, and memory figures come
 * from kilobyte fields read by process id.
 */
#include "platform/WinProcess.h"

#include "ChildReaper.h"
#include "PollWait.h"
#include "ProcFs.h"
#include "ProcessDescriptor.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

// The process environment, handed unchanged to posix_spawn so the child inherits it.
extern char** environ;

namespace {

// Seconds scaled to nanoseconds plus the nanosecond part, e.g. 2 s and 500 ns give 2000000500; the
// monotonic clock keeps elapsed times from going negative when the wall clock is set.
uint64_t monotonicNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// Falls back to 1 when sysconf fails or reports nothing, so GetCpuUsage never divides by zero.
uint32_t processorCount()
{
    const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<uint32_t>(count) : 1u;
}

// The spawn settings: new session, default dispositions, empty mask.
class SpawnAttributes {
public:
    // SIGKILL and SIGSTOP are removed from the default set because their dispositions cannot be
    // changed; the mask and the default set only take effect because their flags are set below.
    SpawnAttributes()
    {
        posix_spawnattr_init(&m_attributes);
        sigset_t signals;
        sigemptyset(&signals);
        posix_spawnattr_setsigmask(&m_attributes, &signals);
        sigfillset(&signals);
        sigdelset(&signals, SIGKILL);
        sigdelset(&signals, SIGSTOP);
        posix_spawnattr_setsigdefault(&m_attributes, &signals);
        posix_spawnattr_setflags(&m_attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&m_attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    const posix_spawnattr_t* Get() const { return &m_attributes; }

private:
    // Owned by this object and destroyed once in the destructor, which is why copying is deleted;
    // Get hands out a pointer that stays valid for the object's lifetime.
    posix_spawnattr_t m_attributes;
};

// The child's descriptors: the handed-over ones at their numbers, nothing else above 2.
class SpawnDescriptors {
public:
    // firstFree is one above the highest target, and at least 3. For example, targets 3 and 5 give
    // 6: each source is copied with close-on-exec to a number of 6 or more, the child's dup2
    // places it at its target, and closefrom(6) then closes the copies and everything else above.
    // Swapping sources 3 and 5 would break without the copies, because placing one would overwrite
    // the other before it is moved. A failed copy only sets m_failed, and the caller must check
    // Failed before spawning.
    explicit SpawnDescriptors(const std::vector<DescriptorHandOver>& handOver)
    {
        posix_spawn_file_actions_init(&m_actions);
        int firstFree = 3;
        for (const auto& entry : handOver) {
            firstFree = std::max(firstFree, entry.target + 1);
        }
        for (const auto& entry : handOver) {
            // A copy above every target, so no placement overwrites a source still to come.
            m_copies.emplace_back(::fcntl(entry.source, F_DUPFD_CLOEXEC, firstFree));
            if (!m_copies.back()) {
                m_failed = true;
                continue;
            }
            posix_spawn_file_actions_adddup2(&m_actions, m_copies.back().Get(), entry.target);
        }
        posix_spawn_file_actions_addclosefrom_np(&m_actions, firstFree);
    }
    ~SpawnDescriptors() { posix_spawn_file_actions_destroy(&m_actions); }
    SpawnDescriptors(const SpawnDescriptors&) = delete;
    SpawnDescriptors& operator=(const SpawnDescriptors&) = delete;
    const posix_spawn_file_actions_t* Get() const { return &m_actions; }
    bool Failed() const { return m_failed; }

private:
    posix_spawn_file_actions_t m_actions;
    // Parent-side copies that stay open until this object dies, which is after posix_spawn has
    // used them.
    std::vector<UniqueFd> m_copies;
    bool m_failed = false;
};

} // namespace

// Id 0 gives an empty object with no descriptor, which CreateWinProcess relies on. Otherwise the
// descriptor is opened and a first CPU sample is taken, so the first GetCpuUsage call has a
// baseline. If opening fails, every query later answers false or 0.
CWinProcess::CWinProcess(uint32_t processId) : m_processId(processId), m_processorCount(processorCount())
{
    if (processId != 0) {
        m_process.Reset(OpenProcessDescriptor(processId));
        SampleCpuTimes();
    }
}

// Acts only on a child started here whose exit is not yet cached. The non-blocking wait without
// WNOWAIT reaps a child that has already ended right here. A child still running, seen as si_pid
// 0, is handed with its descriptor to ReapChildLater.
CWinProcess::~CWinProcess()
{
    if (!m_isOwnChild || m_exitCode || !m_process) {
        return;
    }
    siginfo_t info{};
    if (WaitProcessDescriptor(m_process.Get(), info, WEXITED | WNOHANG) == 0 &&
        info.si_pid == 0) {
        ReapChildLater(std::move(m_process)); // still running
    }
}

// True only when the process ends within the timeout; a timeout, a poll error or a missing
// descriptor give false.
bool CWinProcess::Wait(uint32_t milliseconds)
{
    if (!m_process) {
        return false;
    }
    std::vector<pollfd> descriptor{{m_process.Get(), POLLIN, 0}};
    return PollReadable(descriptor, milliseconds) > 0;
}

// A zero-timeout poll; every caller in this file checks m_process before calling it.
bool CWinProcess::HasEnded() const
{
    std::vector<pollfd> descriptor{{m_process.Get(), POLLIN, 0}};
    return PollReadable(descriptor, 0) > 0;
}

// Only one spawn per object, and never on an object that already holds a process. error is
// optional and receives an errno-style code. The path must be absolute because posix_spawn does no
// PATH search.
bool CWinProcess::Create(const std::string& path, const std::vector<std::string>& arguments, uint32_t* error,
                         const std::vector<DescriptorHandOver>& handOver)
{
    if (m_process || m_isOwnChild) {
        return false;
    }
    auto fail = [error](int code) {
        if (error != nullptr) {
            *error = static_cast<uint32_t>(code);
        }
        return false;
    };
    if (path.empty() || path.front() != '/') {
        return fail(EINVAL);
    }
    std::vector<char*> argv;
    // argv[0] is the path itself; the const_casts only satisfy posix_spawn's signature, and the
    // strings outlive the call.
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    const SpawnAttributes attributes;
    const SpawnDescriptors descriptors(handOver);
    // Checked before spawning, so a failed copy never yields a child with missing descriptors.
    if (descriptors.Failed()) {
        return fail(EBADF);
    }
    pid_t child = 0;
    // posix_spawn returns its error number directly rather than through errno.
    const int result = ::posix_spawn(&child, path.c_str(), descriptors.Get(), attributes.Get(), argv.data(), environ);
    if (result != 0) {
        return fail(result);
    }
    UniqueFd process(OpenProcessDescriptor(static_cast<uint32_t>(child)));
    if (!process) {
        // Not watchable: end it rather than leave a child nobody reaps.
        const int openError = errno;
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return fail(openError);
    }
    // State is set only once the child can be watched. m_isOwnChild makes GetExitCode reap and
    // cache the status, and makes the destructor hand a live child over.
    m_process = std::move(process);
    m_processId = static_cast<uint32_t>(child);
    m_isOwnChild = true;
    SampleCpuTimes();
    return true;
}

// Reports kStillActive while the process runs. It returns false with no descriptor, or when a
// process not started here has ended but its status cannot be read. The mutex serialises this with
// itself and with Terminate, so the single reap fills m_exitCode once. A normal exit gives its
// status. A SIGKILL death after Terminate gives the code passed to Terminate. Any other signal
// gives 128 plus its number: SIGTERM (15) gives 143. Only a child started here has its code
// cached.
bool CWinProcess::GetExitCode(uint32_t& code)
{
    if (!m_process) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_exitMutex);
    if (m_exitCode) {
        code = *m_exitCode;
        return true;
    }
    siginfo_t info{};
    // A process this program did not start is only looked at, never reaped.
    const int options = WEXITED | WNOHANG | (m_isOwnChild ? 0 : WNOWAIT);
    if (WaitProcessDescriptor(m_process.Get(), info, options) != 0) {
        if (HasEnded()) {
            return false; // ended, but not ours to read
        }
        code = kStillActive;
        return true;
    }
    // With WNOHANG a zero si_pid means nothing has ended yet.
    if (info.si_pid == 0) {
        code = kStillActive;
        return true;
    }
    uint32_t exitCode = 0;
    if (info.si_code == CLD_EXITED) {
        exitCode = static_cast<uint32_t>(info.si_status);
    } else if (info.si_status == SIGKILL && m_terminationCode) {
        exitCode = *m_terminationCode;
    } else {
        exitCode = 128u + static_cast<uint32_t>(info.si_status);
    }
    if (m_isOwnChild) {
        m_exitCode = exitCode;
    }
    code = exitCode;
    return true;
}

bool CWinProcess::IsRunning()
{
    return m_process && !HasEnded();
}

// The first requested code wins; it is stored under the mutex before the signal goes out, so a
// GetExitCode that sees the SIGKILL death finds it.
void CWinProcess::Terminate(uint32_t exitCode)
{
    if (!m_process) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_exitMutex);
        if (!m_terminationCode) {
            m_terminationCode = exitCode;
        }
    }
    SignalProcessDescriptor(m_process.Get(), SIGKILL);
}

// Unlike Terminate, the process may handle SIGTERM, and no exit code is recorded.
bool CWinProcess::SendTerminationRequest()
{
    return m_process && SignalProcessDescriptor(m_process.Get(), SIGTERM);
}

// The timestamp always advances; if the times cannot be read, the previous kernel and user values
// stay.
void CWinProcess::SampleCpuTimes()
{
    if (!m_process) {
        return;
    }
    m_lastSampleNanoseconds = monotonicNanoseconds();
    if (const auto times = ReadProcessCpuTimes(m_processId)) {
        m_lastKernelNanoseconds = times->kernelNanoseconds;
        m_lastUserNanoseconds = times->userNanoseconds;
    }
}

// Percentage of the whole machine since the previous sample, which each call replaces. Example:
// 500 ms more busy time over 1000 ms on 4 processors gives 100 * 0.5 / 4 = 12.5, truncated to 12.
// No elapsed time or counters going backwards give 0.
uint32_t CWinProcess::GetCpuUsage()
{
    if (!m_process) {
        return 0;
    }
    const uint64_t previousSample = m_lastSampleNanoseconds;
    const uint64_t previousBusy = m_lastKernelNanoseconds + m_lastUserNanoseconds;
    SampleCpuTimes();
    const uint64_t busy = m_lastKernelNanoseconds + m_lastUserNanoseconds;
    const uint64_t elapsed = m_lastSampleNanoseconds - previousSample;
    if (elapsed == 0 || busy < previousBusy) {
        return 0;
    }
    const double percent = 100.0 * static_cast<double>(busy - previousBusy) / static_cast<double>(elapsed) /
                           static_cast<double>(m_processorCount);
    return static_cast<uint32_t>(percent);
}

// Kilobyte fields are scaled by 1024 to bytes; if any of the three is missing, false is returned
// and info is left untouched.
bool CWinProcess::GetMemoryInfo(Json::Value& info)
{
    if (!m_process) {
        return false;
    }
    // One reading, so that the peak is never below the current size.
    const auto status = ReadProcessStatusKilobytes(m_processId);
    const auto peak = status.find("VmHWM");
    const auto resident = status.find("VmRSS");
    const auto privateBytes = status.find("RssAnon");
    if (peak == status.end() || resident == status.end() || privateBytes == status.end()) {
        return false;
    }
    info["PeakWorkingSetSize"] = Json::UInt64(peak->second * 1024);
    info["WorkingSetSize"] = Json::UInt64(resident->second * 1024);
    info["PrivateUsage"] = Json::UInt64(privateBytes->second * 1024);
    return true;
}

// Unlike GetMemoryInfo, this returns kilobytes unscaled, e.g. a VmRSS of 2048 gives 2048; a
// missing field gives 0.
uint64_t CWinProcess::GetMemoryUsage()
{
    if (!m_process) {
        return 0;
    }
    const auto status = ReadProcessStatusKilobytes(m_processId);
    const auto resident = status.find("VmRSS");
    return resident == status.end() ? 0 : resident->second;
}

std::shared_ptr<CWinProcess> OpenWinProcess(uint32_t processId)
{
    return std::make_shared<CWinProcess>(processId);
}

// An empty object whose only use is a later Create.
std::shared_ptr<CWinProcess> CreateWinProcess()
{
    return std::make_shared<CWinProcess>(0);
}

// A process that opened but is not this program's parent comes back as an empty object; one that
// failed to open is returned as it is.
std::shared_ptr<CWinProcess> OpenParentProcess(uint32_t processId)
{
    auto process = OpenWinProcess(processId);
    // Checked after opening: a parent that ends from here on shows through the descriptor.
    if (process->IsValid() && static_cast<uint32_t>(::getppid()) != processId) {
        return std::make_shared<CWinProcess>(0);
    }
    return process;
}
