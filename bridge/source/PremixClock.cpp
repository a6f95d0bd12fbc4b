/*
 * Supplies the IPremixClock built on std::chrono::steady_clock, whose sleepUntil blocks the
 * calling thread with sleep_until.
 */
#include "bridge/PremixClock.h"

#include <thread>

namespace NsBridge {

namespace {

class CSteadyPremixClock : public IPremixClock {
public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }
    void sleepUntil(TimePoint deadline) override { std::this_thread::sleep_until(deadline); }
};

} // namespace

std::shared_ptr<IPremixClock> MakeSteadyPremixClock()
{
    return std::make_shared<CSteadyPremixClock>();
}

} // namespace NsBridge
