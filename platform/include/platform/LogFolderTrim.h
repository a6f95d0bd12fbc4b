#pragma once
// Keeps one program's log files within a budget: each running process keeps its newest few
// files, and the files that ended processes left behind take at most so many bytes together.
// Log files are named "<prefix><pid>_<tick>_<counter>.log" (LogFilePattern).

#include <cstddef>
#include <cstdint>
#include <string>

struct LogFolderBudget {
    size_t filesPerProcess = 0; // the newest files a running process keeps, the one it writes included
    uint64_t endedBytes = 0;    // what the files of processes that ended may take together
};

// Deletes, directly in `folder` (ending in a separator) and among regular files of that naming
// only: this process's files beyond the newest `filesPerProcess`, and the oldest files (by last
// write) of ended processes until those left take at most `endedBytes`. Files of other running
// processes stay. Errors are ignored, and nothing is logged: it runs inside the log's own sink.
void TrimLogFolder(const std::string& folder, const std::string& prefix, const LogFolderBudget& budget);
