#pragma once
// The clock that paces a premix mixer: the steady clock and sleeping until a point of it.
// Tests put a clock of their own in its place.

#include <chrono>
#include <memory>

namespace NsBridge {

class IPremixClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~IPremixClock() = default;
    // Called from several threads.
    virtual TimePoint now() = 0;
    // Called by the mixer thread only; may return early.
    virtual void sleepUntil(TimePoint deadline) = 0;
};

std::shared_ptr<IPremixClock> MakeSteadyPremixClock();

} // namespace NsBridge
