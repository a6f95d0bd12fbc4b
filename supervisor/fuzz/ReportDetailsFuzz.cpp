// A worker's report area as the supervisor reads it: whatever the area holds, reading its
// connection details stays inside it.

#include "supervisor/CoreHandler.h"

#include <cstddef>
#include <cstdint>
#include <vector>

using namespace NsSupervisor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1u << 20) {
        return 0;
    }
    const std::vector<uint8_t> area(data, data + size); // exactly the area, so reads beyond it show
    if (const auto text = CopyReportDetails(area.data(), static_cast<uint32_t>(area.size()))) {
        ParseConnectionDetails(*text);
    }
    return 0;
}
