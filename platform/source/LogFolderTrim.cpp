#include "platform/LogFolderTrim.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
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

// Reads one decimal number at the start of `text` and the separator after it.
std::optional<uint64_t> takeNumber(std::string_view& text, std::string_view separator)
{
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) {
        return std::nullopt;
    }
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    if (text.substr(0, separator.size()) != separator) {
        return std::nullopt;
    }
    text.remove_prefix(separator.size());
    return value;
}

// The file's process, tick and counter when its name is "<prefix><pid>_<tick>_<counter>.log".
std::optional<LogFile> parseName(const fs::path& path, const std::string& prefix)
{
    const std::string name = path.filename().string();
    std::string_view rest(name);
    if (rest.substr(0, prefix.size()) != prefix) {
        return std::nullopt;
    }
    rest.remove_prefix(prefix.size());
    const auto pid = takeNumber(rest, "_");
    const auto tick = pid ? takeNumber(rest, "_") : std::nullopt;
    const auto counter = tick ? takeNumber(rest, ".log") : std::nullopt;
    if (!counter || !rest.empty() || *pid == 0 || *pid > static_cast<uint64_t>(INT32_MAX)) {
        return std::nullopt;
    }
    LogFile file;
    file.path = path;
    file.pid = static_cast<pid_t>(*pid);
    file.tick = *tick;
    file.counter = *counter;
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
