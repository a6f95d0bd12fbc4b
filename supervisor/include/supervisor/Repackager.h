#pragma once
// The outside repackager program, "Repackager" in the supervisor's folder: started on request
// with an RTMP URL and a ticket, never waited for or ended by the supervisor; a watch thread
// reaps each one when it ends. At most kMaxRunning run at once.

#include "platform/WinEvent.h"
#include "platform/WinProcess.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace NsSupervisor {

enum class RepackagerStart { kStarted, kTooMany, kFailed };

// The repackager's arguments after its name: -u URL -t ticket -m pid, and -b in bypass mode;
// each value exactly one argument.
std::vector<std::string> BuildRepackagerArguments(const std::string& url, const std::string& ticket,
                                                  uint32_t supervisorProcessId, bool bypass);

// An rtmp, rtmps or rtmpt URL without control characters.
bool IsRepackagerUrl(std::string_view url);
// At most 1 KiB without control characters.
bool IsRepackagerTicket(std::string_view ticket);

class CRepackagerLauncher {
public:
    static constexpr size_t kMaxRunning = 16;
    static constexpr size_t kMaxTicketLength = 1024;

    CRepackagerLauncher(std::string programPath, bool bypass);
    ~CRepackagerLauncher();
    CRepackagerLauncher(const CRepackagerLauncher&) = delete;
    CRepackagerLauncher& operator=(const CRepackagerLauncher&) = delete;

    // Starts the program; a failure is logged.
    RepackagerStart Launch(const std::string& url, const std::string& ticket);
    size_t GetRunningCount();

private:
    void WatchThread();
    void ReapEnded();

    const std::string m_programPath;
    const bool m_bypass;
    std::mutex m_mutex;
    std::vector<std::shared_ptr<CWinProcess>> m_running;
    std::shared_ptr<CWinEvent> m_wakeUp;
    std::atomic<bool> m_stop{false};
    std::thread m_watch;
};

} // namespace NsSupervisor
