#pragma once
// The clocks the supervisor measures ages and report staleness with; tests put in their own.

#include <cstdint>

namespace NsSupervisor {

class ISupervisorClock {
public:
    virtual ~ISupervisorClock() = default;
    // Monotonic nanoseconds, for ages and durations.
    virtual int64_t SteadyNanoseconds() const = 0;
    // The millisecond tick that workers write into their reports.
    virtual uint64_t TickMilliseconds() const = 0;
};

// The system's monotonic clock; lives for the whole process.
const ISupervisorClock& SystemSupervisorClock();

inline int64_t NanosecondsToMilliseconds(int64_t nanoseconds)
{
    return nanoseconds / 1000000;
}

} // namespace NsSupervisor
