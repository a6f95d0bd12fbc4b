/*
 * Supplies the real clock behind ISupervisorClock: steady_clock time in nanoseconds and
 * GetTickCount64 in milliseconds. SystemSupervisorClock hands out one function-local static
 * instance, built once on first use, even across threads.
 */
#include "supervisor/SupervisorClock.h"

#include "platform/Tick.h"

#include <chrono>

namespace NsSupervisor {

namespace {

class SystemClock : public ISupervisorClock {
public:
    int64_t SteadyNanoseconds() const override
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    uint64_t TickMilliseconds() const override { return GetTickCount64(); }
};

} // namespace

const ISupervisorClock& SystemSupervisorClock()
{
    static const SystemClock clock;
    return clock;
}

} // namespace NsSupervisor
