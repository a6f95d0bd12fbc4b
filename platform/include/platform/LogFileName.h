#pragma once
// The names of this system's log files, "<prefix><pid>_<tick>_<counter>.log" (LogFilePattern):
// the one test of whether a file in a log folder is one of ours, for the log set-up's folder
// budget and the supervisor's removal of old logs alike. Pure functions, any thread.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

struct LogFileName {
    pid_t pid = 0;        // of the writing process, in its own pid namespace
    uint64_t tick = 0;    // milliseconds since that process's boot when it set up its log
    uint64_t counter = 0; // rotations before this file
};

// The parts of `fileName` (no folder) when it is "<prefix><pid>_<tick>_<counter>.log" with
// decimal numbers and a pid a process can have; empty for every other name.
std::optional<LogFileName> ParseLogFileName(std::string_view fileName, std::string_view prefix);
