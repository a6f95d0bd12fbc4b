/*
 * Keeps a log folder within a budget. TrimLogFolder deletes this process's own files beyond
 * filesPerProcess, oldest first. Of the other files that no running process holds, it keeps the
 * newest that fit in endedBytes. COwnLogFiles is told about each newly opened log file: it marks
 * the file in use, adds its name, trims the folder and forgets names that were deleted. Only
 * regular files whose names parse with the prefix are considered.
 */
#include "platform/LogFolderTrim.h"

#include "platform/LogFileName.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

struct LogFile {
    fs::path path;
    pid_t pid = 0;
    uint64_t size = 0;
    fs::file_time_type written;
};

bool isRunning(pid_t pid)
{
    // Signal 0 only tests whether the process exists; EPERM means it exists but belongs to another
    // user.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::vector<LogFile> listLogFiles(const std::string& folder, const std::string& prefix)
{
    std::vector<LogFile> files;
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        std::error_code statusError;
        const fs::file_status status = entry->symlink_status(statusError); // links are never followed
        if (statusError || status.type() != fs::file_type::regular) {
            continue;
        }
        const auto name = ParseLogFileName(entry->path().filename().string(), prefix);
        if (!name) {
            continue;
        }
        LogFile file{entry->path(), name->pid, entry->file_size(statusError), {}};
        file.written = entry->last_write_time(statusError);
        if (!statusError) {
            files.push_back(std::move(file));
        }
    }
    return files;
}

// Not this process's (it knows its own by name) and no running process's here.
bool isLeftBehind(const LogFile& file)
{
    // A file with this process's id that is not among ownFiles is judged like an ended process's
    // file.
    return (file.pid == ::getpid() || !isRunning(file.pid)) && !IsLogFileInUse(file.path.string());
}

void remove(const LogFile& file)
{
    std::error_code ignored;
    fs::remove(file.path, ignored);
}

size_t ownFilesKept(const LogFolderBudget& budget)
{
    // At least one own file, the newest, which is the one being written, is always kept.
    return std::max<size_t>(budget.filesPerProcess, 1);
}

} // namespace

void TrimLogFolder(const std::string& folder, const std::string& prefix, const std::vector<std::string>& ownFiles,
                   const LogFolderBudget& budget)
{
    // ownFiles runs oldest first: with 3 kept and 5 names, the first 2 are deleted.
    const size_t ownDeleted = ownFiles.size() - std::min(ownFiles.size(), ownFilesKept(budget));
    std::vector<LogFile> leftBehind;
    for (LogFile& file : listLogFiles(folder, prefix)) {
        const auto own = std::find(ownFiles.begin(), ownFiles.end(), file.path.filename().string());
        if (own != ownFiles.end()) {
            if (static_cast<size_t>(own - ownFiles.begin()) < ownDeleted) {
                remove(file);
            }
        } else if (isLeftBehind(file)) {
            leftBehind.push_back(std::move(file));
        }
    }

    std::sort(leftBehind.begin(), leftBehind.end(),
              [](const LogFile& a, const LogFile& b) { return a.written > b.written; });
    // Newest first: once one does not fit, it and everything older go.
    uint64_t kept = 0;
    bool full = false;
    for (const LogFile& file : leftBehind) {
        // The check is written as a subtraction so that kept plus size cannot overflow, since kept
        // never exceeds endedBytes. Example: with a 10 MB budget and files of 4, 5 and 3 MB,
        // newest first, 4 and 5 are kept and 3 goes, because only 1 MB is left.
        full = full || file.size > budget.endedBytes - kept;
        if (full) {
            remove(file);
        } else {
            kept += file.size;
        }
    }
}

COwnLogFiles::COwnLogFiles(std::string folder, std::string prefix, const LogFolderBudget& budget)
    : m_folder(std::move(folder)),
      m_prefix(std::move(prefix)),
      m_budget(budget)
{
}

void COwnLogFiles::Opened(const std::string& path)
{
    // Replacing the mark destroys the previous one, so the previous file is no longer marked in
    // use.
    m_writing = std::make_unique<CLogFileInUseMark>(path);
    m_names.push_back(fs::path(path).filename().string());
    TrimLogFolder(m_folder, m_prefix, m_names, m_budget);
    const size_t forgotten = m_names.size() - std::min(m_names.size(), ownFilesKept(m_budget));
    // The names dropped here are exactly those TrimLogFolder just deleted, which keeps the list at
    // most ownFilesKept long.
    m_names.erase(m_names.begin(), m_names.begin() + static_cast<std::ptrdiff_t>(forgotten));
}
