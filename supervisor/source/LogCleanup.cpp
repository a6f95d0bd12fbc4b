/*
 * Deletes this program's own log files from one folder when they are older than a limit in hours
 * and not in use. It only considers regular files whose names parse with the MasterLog_ or
 * CalvaneCoreLog_ prefix. CLogCleanup runs such a pass on its own thread once an hour, with the
 * first pass an hour after construction. Its destructor sets the stop event and joins the thread.
 */
#include "supervisor/LogCleanup.h"

#include "platform/LogFileInUse.h"
#include "platform/LogFileName.h"

#include <boost/log/trivial.hpp>

#include <filesystem>
#include <vector>

namespace NsSupervisor {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kPassIntervalMs = 3600000;

} // namespace

bool IsOwnLogFileName(const std::string& name)
{
    return ParseLogFileName(name, "MasterLog_") || ParseLogFileName(name, "CalvaneCoreLog_");
}

void CleanUpLogFolder(const std::string& folder, int32_t limitHours, std::chrono::system_clock::time_point now)
{
    std::error_code error;
    // symlink_status does not follow a symlinked folder, and a status error also counts as not a
    // directory, so both return here.
    if (!fs::is_directory(fs::symlink_status(folder, error))) {
        return;
    }
    std::vector<fs::path> old;
    // Iteration stops at the first directory error, but files collected before it are still
    // removed.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const fs::path& path = it->path();
        std::error_code entryError;
        if (!IsOwnLogFileName(path.filename().string()) ||
            !fs::is_regular_file(fs::symlink_status(path, entryError))) {
            continue;
        }
        const auto written = fs::last_write_time(path, entryError);
        if (entryError) {
            continue;
        }
        const auto writtenSystem = std::chrono::file_clock::to_sys(written);
        // Hours are truncated, and the test below is strictly greater. With a 48-hour limit, a
        // file is deleted only from 49 whole hours of age.
        const int64_t ageHours = std::chrono::duration_cast<std::chrono::hours>(now - writtenSystem).count();
        // A process that has written nothing for that long may still be writing the file.
        if (ageHours > limitHours && !IsLogFileInUse(path.string())) {
            BOOST_LOG_TRIVIAL(info) << "Deleting file " << path << " for being " << ageHours << " hours old";
            old.push_back(path);
        }
    }
    // Files are removed after the scan, so the directory is not changed while it is being
    // iterated.
    for (const auto& path : old) {
        std::error_code removeError;
        try {
            // fs::remove returns false without an error when the file is already gone; only real
            // errors are logged.
            if (!fs::remove(path, removeError) && removeError) {
                BOOST_LOG_TRIVIAL(error) << "Failed to remove log file " << path << " Reason " << removeError.message();
            }
        } catch (...) {
            BOOST_LOG_TRIVIAL(error) << "Unknown error removing log file " << path;
        }
    }
}

CLogCleanup::CLogCleanup(std::string folder, int32_t limitHours) : m_stop(MakeSharedWinEvent(""))
{
    // The thread holds its own copy of the stop event's shared pointer and folder string, so it
    // does not reach back into the object.
    m_thread = std::thread([stop = m_stop, folder = std::move(folder), limitHours] {
        while (!stop->Wait(kPassIntervalMs)) {
            CleanUpLogFolder(folder, limitHours, std::chrono::system_clock::now());
        }
    });
}

CLogCleanup::~CLogCleanup()
{
    m_stop->Set();
    m_thread.join();
}

} // namespace NsSupervisor
