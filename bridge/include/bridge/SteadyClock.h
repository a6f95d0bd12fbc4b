#pragma once
// The time stamp every outgoing message carries: steady-clock nanoseconds.

#include <chrono>
#include <cstdint>

namespace NsBridge {

inline int64_t NowNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace NsBridge
