/*
 * Feeds arbitrary bytes to ParsePortTableLine as one line and traps whenever a parsed port exceeds
 * 65535.
 */
#include "supervisor/SystemQueries.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace NsSupervisor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string line(reinterpret_cast<const char*>(data), size);
    if (const auto port = ParsePortTableLine(line)) {
        if (*port > 0xFFFF) {
            __builtin_trap();
        }
    }
    return 0;
}
