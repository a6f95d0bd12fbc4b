/*
 * Starts repackager child processes and keeps track of them until they end. Each process gets its
 * command line from BuildRepackagerArguments, and IsRepackagerUrl and IsRepackagerTicket check the
 * inputs. Launch and the watch thread share m_running under m_mutex. Launch refuses once
 * kMaxRunning processes are alive. The watch thread waits on every running process plus m_wakeUp,
 * so ended repackagers are reaped and their exit codes logged without a caller asking. The
 * destructor stops and joins that thread but leaves live repackagers alone.
 */
#include "supervisor/Repackager.h"

#include "supervisor/ControlQuery.h"

#include "platform/LogText.h"

#include <boost/log/trivial.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace NsSupervisor {

namespace {

// Flags bytes below 0x20 and the DEL byte 0x7F; bytes from 0x80 up pass, so UTF-8 text is
// accepted.
bool hasControlCharacter(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

// The URL as the log shows it: without user information, query and fragment, where a
// stream's password or token may stand.
std::string urlForLog(std::string_view url)
{
    url = url.substr(0, url.find_first_of("?#"));
    const size_t scheme = url.find("://");
    const size_t authorityStart = scheme == std::string_view::npos ? 0 : scheme + 3;
    const size_t at = url.substr(0, url.find('/', authorityStart)).rfind('@');
    if (at == std::string_view::npos || at < authorityStart) {
        return LogText(url);
    }
    return LogText(std::string(url.substr(0, authorityStart)).append(url.substr(at + 1)));
}

} // namespace

std::vector<std::string> BuildRepackagerArguments(const std::string& url, const std::string& ticket,
                                                  uint32_t supervisorProcessId, bool bypass)
{
    // Example: process id 1234 with bypass gives -u URL -t ticket -m 1234 -b, each as its own
    // element.
    std::vector<std::string> arguments{"-u", url, "-t", ticket, "-m", std::to_string(supervisorProcessId)};
    if (bypass) {
        arguments.emplace_back("-b");
    }
    return arguments;
}

bool IsRepackagerUrl(std::string_view url)
{
    const bool knownScheme = StartsWithCaseless(url, "rtmp://") || StartsWithCaseless(url, "rtmps://") ||
                             StartsWithCaseless(url, "rtmpt://");
    return knownScheme && !hasControlCharacter(url);
}

bool IsRepackagerTicket(std::string_view ticket)
{
    // An empty ticket passes both tests.
    return ticket.size() <= CRepackagerLauncher::kMaxTicketLength && !hasControlCharacter(ticket);
}

CRepackagerLauncher::CRepackagerLauncher(std::string programPath, bool bypass)
    : m_programPath(std::move(programPath)), m_bypass(bypass), m_wakeUp(MakeSharedWinEvent(""))
{
    m_watch = std::thread([this] { WatchThread(); });
}

CRepackagerLauncher::~CRepackagerLauncher()
{
    // m_stop is set before the wake-up, so the woken watch thread sees it at the loop test instead
    // of waiting again.
    m_stop.store(true);
    m_wakeUp->Set();
    m_watch.join();
    // Repackagers still running are left to run; the platform reaps them when they end.
}

RepackagerStart CRepackagerLauncher::Launch(const std::string& url, const std::string& ticket)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Reaping first keeps ended repackagers from counting against kMaxRunning. Only the URL,
    // passed through urlForLog, is logged; the ticket never is.
    ReapEnded();
    if (m_running.size() >= kMaxRunning) {
        BOOST_LOG_TRIVIAL(warning) << kMaxRunning << " repackagers run already; not starting another for "
                                   << urlForLog(url);
        return RepackagerStart::kTooMany;
    }
    auto process = CreateWinProcess();
    uint32_t error = 0;
    const auto arguments = BuildRepackagerArguments(url, ticket, static_cast<uint32_t>(::getpid()), m_bypass);
    if (!process->Create(m_programPath, arguments, &error)) {
        BOOST_LOG_TRIVIAL(error) << "Failed to launch the repackager " << m_programPath << " ErrorCode=" << error << " ("
                                 << std::strerror(static_cast<int>(error)) << ")";
        return RepackagerStart::kFailed;
    }
    BOOST_LOG_TRIVIAL(info) << "Launched the repackager [PID = " << process->GetProcessId() << "] for "
                            << urlForLog(url);
    m_running.push_back(std::move(process));
    // Wakes the watch thread, which may be blocked on a list built before this process was added,
    // so that it rebuilds the list with it.
    m_wakeUp->Set();
    return RepackagerStart::kStarted;
}

size_t CRepackagerLauncher::GetRunningCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ReapEnded();
    return m_running.size();
}

// Callers hold m_mutex. A process whose exit code cannot be read stays in the list.
void CRepackagerLauncher::ReapEnded()
{
    std::erase_if(m_running, [](const std::shared_ptr<CWinProcess>& process) {
        uint32_t code = kStillActive;
        if (!process->GetExitCode(code) || code == kStillActive) {
            return false;
        }
        BOOST_LOG_TRIVIAL(info) << "The repackager [PID = " << process->GetProcessId() << "] ended with exit code "
                                << code;
        return true;
    });
}

void CRepackagerLauncher::WatchThread()
{
    while (!m_stop.load()) {
        std::vector<std::shared_ptr<IWaitable>> waitables{m_wakeUp};
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The list is copied under the lock and the wait runs without it, so Launch and
            // GetRunningCount are not blocked while repackagers run.
            waitables.insert(waitables.end(), m_running.begin(), m_running.end());
        }
        uint32_t index = 0;
        const bool woken = WaitForAny(waitables, index);
        std::lock_guard<std::mutex> lock(m_mutex);
        ReapEnded();
        if (!woken) {
            // Only a process that cannot be polled gets here; it was just reaped or is dropped
            // to the platform's reaper, so the next wait can poll again.
            std::erase_if(m_running, [](const std::shared_ptr<CWinProcess>& process) { return process->GetHandle() < 0; });
        }
    }
}

} // namespace NsSupervisor
