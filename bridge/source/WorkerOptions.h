#pragma once
// The worker's command line, as the supervisor builds it: -p port, -t core id, -m supervisor
// process id (and -b for a console log, -h for help).

#include <cstdint>
#include <optional>
#include <string>

namespace NsBridge {

struct WorkerOptions {
    bool bypass = false;
    std::string coreId;
    uint16_t port = 9002;
    uint32_t masterPid = 0;
};

// Empty with `exitCode` set when the program ends here: 2 after the help listing (on standard
// output), 1 when the line does not parse (the listing as a fatal log record).
std::optional<WorkerOptions> ParseWorkerOptions(int argc, const char* const argv[], int& exitCode);

} // namespace NsBridge
