#pragma once
// Reads a worker log for one kind of rate-limited line: how many lines of the kind it holds and
// how many events they tell of (a full line tells of one, a count line of its count).

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

namespace NsBridgeTest {

struct RepeatedLines {
    uint64_t lines = 0;
    uint64_t told = 0;
};

// A full line contains `fullLine`; a count line contains `countBefore`, the count, then
// `countAfter` (each line is read with its line break).
inline RepeatedLines ReadRepeatedLines(const std::string& log, const std::string& fullLine,
                                       const std::string& countBefore, const std::string& countAfter)
{
    RepeatedLines found;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        line += '\n';
        if (line.find(fullLine) != std::string::npos) {
            ++found.lines;
            ++found.told;
            continue;
        }
        const size_t before = line.find(countBefore);
        if (before == std::string::npos) {
            continue;
        }
        const char* count = line.c_str() + before + countBefore.size();
        char* end = nullptr;
        const uint64_t value = std::strtoull(count, &end, 10);
        if (end != count && std::string(end).rfind(countAfter, 0) == 0) {
            ++found.lines;
            found.told += value;
        }
    }
    return found;
}

} // namespace NsBridgeTest
