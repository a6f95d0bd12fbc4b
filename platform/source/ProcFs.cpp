/*
 * Reads a process's CPU times from /proc/<pid>/stat and its kB-valued fields from
 * /proc/<pid>/status. A file that cannot be read gives nullopt or an empty map.
 */
#include "ProcFs.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

std::optional<ProcessCpuTimes> ReadProcessCpuTimes(uint32_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(file, line)) {
        return std::nullopt;
    }
    // The command name (field 2) is in parentheses and may hold anything; count after it.
    const size_t nameEnd = line.rfind(')');
    if (nameEnd == std::string::npos) {
        return std::nullopt;
    }
    // Counting resumes at field 3 after the name; fields 3 to 13 are skipped, which leaves utime
    // (14) and stime (15).
    std::istringstream fields(line.substr(nameEnd + 1));
    std::string skipped;
    for (int field = 3; field < 14; ++field) {
        fields >> skipped;
    }
    uint64_t userTicks = 0;
    uint64_t kernelTicks = 0;
    if (!(fields >> userTicks >> kernelTicks)) {
        return std::nullopt;
    }
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    if (ticksPerSecond <= 0) {
        return std::nullopt;
    }
    // Example: at 100 ticks per second each tick is 10 000 000 ns, so 250 user ticks give 2.5 s.
    const uint64_t nanosecondsPerTick = 1000000000ull / static_cast<uint64_t>(ticksPerSecond);
    return ProcessCpuTimes{userTicks * nanosecondsPerTick, kernelTicks * nanosecondsPerTick};
}

std::map<std::string, uint64_t> ReadProcessStatusKilobytes(uint32_t pid)
{
    std::map<std::string, uint64_t> values;
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(file, line);) {
        const size_t colon = line.find(':');
        // Only lines ending in " kB" count: "VmRSS:   1234 kB" stores VmRSS = 1234.
        if (colon == std::string::npos || line.size() < 3 || line.compare(line.size() - 3, 3, " kB") != 0) {
            continue;
        }
        std::istringstream value(line.substr(colon + 1));
        uint64_t kilobytes = 0;
        if (value >> kilobytes) {
            values[line.substr(0, colon)] = kilobytes;
        }
    }
    return values;
}
