#pragma once
// The process log: one sink, either a rotating file or standard output, with records
// "[%TimeStamp%] [%ThreadID%] (%Severity%) : %Message%" filtered at the configured level.

#include "platform/Config.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

// A process keeps the newest 4 log files it created (the one it writes and the 3 before it); the
// files of processes of the same program that ended take at most 16 times the rotation size
// together. Files older than [Logging] maxLogLifeDays are deleted by the supervisor besides. A
// file that a running process writes is never deleted (LogFileInUse.h).
inline constexpr size_t kLogFilesPerProcess = 4;
inline constexpr uint64_t kEndedProcessLogFiles = 16;

// How long a record may wait in a sink's buffer; warnings and worse are written at once.
inline constexpr std::chrono::seconds kLogFlushPeriod{1};

// The file name pattern: folder + prefix + process id + "_" + tick + "_%N.log".
std::string LogFilePattern(const std::string& folder, const std::string& prefix);

// Replaces every sink of the log core by one: standard output when `toConsole` (each record
// in one write, nothing buffered), else a file ("CalvaneCoreLog_", "MasterLog_" as
// `fileNamePrefix`) that rotates at the configured size, is readable by owner and group only,
// keeps the program's files in the folder within the budget above and writes out at every
// warning, error and fatal record. Installs the level filter and the common attributes, then
// flushes.
void SetUpLogging(const std::string& fileNamePrefix, const LogConfig& config, bool toConsole);

// Writes what the sinks hold.
void FlushLog();
