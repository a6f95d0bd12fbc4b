#pragma once
// Keeps one program's log files within a budget: each running process keeps its newest few
// files, and the files that ended processes left behind take at most so many bytes together.
// Log files are named "<prefix><pid>_<tick>_<counter>.log" (LogFilePattern, ParseLogFileName).
// A file some process still writes (IsLogFileInUse) is never deleted.

#include "platform/LogFileInUse.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct LogFolderBudget {
    size_t filesPerProcess = 0; // the newest files a running process keeps, the one it writes included
    uint64_t endedBytes = 0;    // what the files of processes that ended may take together
};

// Deletes, directly in `folder` (ending in a separator) and among regular files of that naming
// only:
// - of `ownFiles`, the names of the files this process created in this run, oldest first, all
//   but the newest `filesPerProcess` (never the newest one, the file being written);
// - the oldest (by last write) of the files left behind, until those left take at most
//   `endedBytes`. Left behind is a file that no process marks as in use and whose pid is not
//   that of a running process, or is this process's own pid while this process did not create
//   the file: a process of an earlier boot or of another pid namespace had the same number.
// Other running processes' files stay. Errors are ignored, and nothing is logged: it runs inside
// the log's own sink. Any thread; the caller keeps two trims of one folder apart.
void TrimLogFolder(const std::string& folder, const std::string& prefix, const std::vector<std::string>& ownFiles,
                   const LogFolderBudget& budget);

// The log files this process opened in this run, the newest marked in use, and the trim after
// each. Called by the file sink only, under the sink's lock.
class COwnLogFiles {
public:
    COwnLogFiles(std::string folder, std::string prefix, const LogFolderBudget& budget);

    // `path` was just opened for writing: marks it in use instead of the file before it, then
    // trims the folder.
    void Opened(const std::string& path);

private:
    const std::string m_folder;
    const std::string m_prefix;
    const LogFolderBudget m_budget;
    std::vector<std::string> m_names; // oldest first; forgotten once trimmed away
    std::unique_ptr<CLogFileInUseMark> m_writing;
};
