#include "platform/LogFolderTrim.h"

#include "platform/LogFileName.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct LogFile {
    fs::path path;
    pid_t pid = 0;
    uint64_t tick = 0;
    uint64_t counter = 0;
    uint64_t size = 0;
    fs::file_time_type written;
};

// The file's process, tick and counter when its name is "<prefix><pid>_<tick>_<counter>.log".
std::optional<LogFile> parseName(const fs::path& path, const std::string& prefix)
{
    const auto name = ParseLogFileName(path.filename().string(), prefix);
    if (!name) {
        return std::nullopt;
    }
    LogFile file;
    file.path = path;
    file.pid = name->pid;
    file.tick = name->tick;
    file.counter = name->counter;
    return file;
}

bool isRunning(pid_t pid)
{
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
        auto file = parseName(entry->path(), prefix);
        if (!file) {
            continue;
        }
        file->size = entry->file_size(statusError);
        file->written = entry->last_write_time(statusError);
        if (!statusError) {
            files.push_back(std::move(*file));
        }
    }
    return files;
}

void remove(const LogFile& file)
{
    std::error_code ignored;
    fs::remove(file.path, ignored);
}

} // namespace

void TrimLogFolder(const std::string& folder, const std::string& prefix, const LogFolderBudget& budget)
{
    std::vector<LogFile> own;
    std::vector<LogFile> ended;
    const pid_t self = ::getpid();
    for (LogFile& file : listLogFiles(folder, prefix)) {
        if (file.pid == self) {
            own.push_back(std::move(file));
        } else if (!isRunning(file.pid)) {
            ended.push_back(std::move(file));
        }
    }

    std::sort(own.begin(), own.end(), [](const LogFile& a, const LogFile& b) {
        return std::tie(a.tick, a.counter) > std::tie(b.tick, b.counter);
    });
    for (size_t i = budget.filesPerProcess; i < own.size(); ++i) {
        remove(own[i]);
    }

    std::sort(ended.begin(), ended.end(), [](const LogFile& a, const LogFile& b) { return a.written > b.written; });
    // Newest first: once one does not fit, it and everything older go.
    uint64_t kept = 0;
    bool full = false;
    for (const LogFile& file : ended) {
        full = full || file.size > budget.endedBytes - kept;
        if (full) {
            remove(file);
        } else {
            kept += file.size;
        }
    }
}
