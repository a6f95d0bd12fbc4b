#pragma once
// The hourly removal of this system's old log files (MasterLog_*.log, CalvaneCoreLog_*.log)
// directly in the log folder; links are never followed.

#include "platform/WinEvent.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace NsSupervisor {

// One pass: removes the system's log files in `folder` last written more than `limitHours`
// whole hours before `now`, except those a running process still writes (IsLogFileInUse).
void CleanUpLogFolder(const std::string& folder, int32_t limitHours, std::chrono::system_clock::time_point now);

// True for a file name the system's logs use (ParseLogFileName with either program's prefix).
bool IsOwnLogFileName(const std::string& name);

// Runs a pass every hour until stopped.
class CLogCleanup {
public:
    CLogCleanup(std::string folder, int32_t limitHours);
    CLogCleanup(const CLogCleanup&) = delete;
    CLogCleanup& operator=(const CLogCleanup&) = delete;
    ~CLogCleanup();

private:
    std::shared_ptr<CWinEvent> m_stop;
    std::thread m_thread;
};

} // namespace NsSupervisor
