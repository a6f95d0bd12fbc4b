#pragma once
// Supervisor clocks that tests move. FakeClock: the steady clock runs on (shifted by what the
// test adds), the tick stands where the test puts it. StoppedClock: both stand where the test
// puts them.

#include "supervisor/SupervisorClock.h"

#include <atomic>
#include <chrono>

class FakeClock : public NsSupervisor::ISupervisorClock {
public:
    int64_t SteadyNanoseconds() const override
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count() +
               m_offset.load();
    }
    uint64_t TickMilliseconds() const override { return m_tick.load(); }

    void Advance(int64_t milliseconds) { m_offset.fetch_add(milliseconds * 1000000); }
    void SetTick(uint64_t tick) { m_tick.store(tick); }

private:
    std::atomic<int64_t> m_offset{0};
    std::atomic<uint64_t> m_tick{1000000};
};

// A supervisor clock that stands still until the test moves it: for counts over a time window,
// which a running clock would let pass while a busy machine runs the test.
class StoppedClock : public NsSupervisor::ISupervisorClock {
public:
    int64_t SteadyNanoseconds() const override { return m_nanoseconds.load(); }
    uint64_t TickMilliseconds() const override { return static_cast<uint64_t>(m_nanoseconds.load() / 1000000); }

    void Advance(int64_t milliseconds) { m_nanoseconds.fetch_add(milliseconds * 1000000); }

private:
    std::atomic<int64_t> m_nanoseconds{1'000'000'000'000};
};
