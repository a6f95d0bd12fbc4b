#pragma once
// The process log: one sink, either a rotating file or standard output, with records
// "[%TimeStamp%] [%ThreadID%] (%Severity%) : %Message%" filtered at the configured level.

#include "platform/Config.h"

#include <string>

// The file name pattern: folder + prefix + process id + "_" + tick + "_%N.log".
std::string LogFilePattern(const std::string& folder, const std::string& prefix);

// Replaces every sink of the log core by one: standard output when `toConsole` (each record
// in one write, nothing buffered), else a file ("CalvaneCoreLog_", "MasterLog_" as
// `fileNamePrefix`) that rotates at the configured size and is readable by owner and group
// only. Installs the level filter and the common
// attributes, then flushes.
void SetUpLogging(const std::string& fileNamePrefix, const LogConfig& config, bool toConsole);

// Writes what the sinks hold.
void FlushLog();
