#pragma once
// What /proc tells about a process.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

struct ProcessCpuTimes {
    uint64_t userNanoseconds;
    uint64_t kernelNanoseconds;
};

// User and kernel time from /proc/<pid>/stat.
std::optional<ProcessCpuTimes> ReadProcessCpuTimes(uint32_t pid);

// The "<field>: <n> kB" lines of one reading of /proc/<pid>/status, in KiB, by field name.
std::map<std::string, uint64_t> ReadProcessStatusKilobytes(uint32_t pid);
