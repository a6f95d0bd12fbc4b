#pragma once
// The worker's log level: the Boost.Log filter and the SDK's own level follow it together.

#include <cstdint>

namespace NsBridge {

// Levels 0 (trace) to 5 (fatal); false, and no change, for any other value.
bool SetWorkerLogLevel(int64_t level);

} // namespace NsBridge
