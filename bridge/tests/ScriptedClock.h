#pragma once
// A premix clock for tests: every sleep returns at once with the clock moved to the deadline
// (plus any lateness the test asks for), then runs the test's hook for that pass.

#include "bridge/PremixClock.h"

#include <algorithm>
#include <functional>
#include <mutex>

namespace NsBridge {

class ScriptedClock : public IPremixClock {
public:
    TimePoint now() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_now;
    }

    void sleepUntil(TimePoint deadline) override
    {
        int pass = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_now = std::max(m_now, deadline) + lateness;
            pass = ++m_sleeps;
        }
        if (onSleep) {
            onSleep(pass);
        }
    }

    void advance(std::chrono::nanoseconds by)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_now += by;
    }

    int sleeps()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sleeps;
    }

    std::chrono::nanoseconds lateness{0}; // set before the mixer starts
    std::function<void(int pass)> onSleep; // on the mixer thread, after the clock moved

private:
    std::mutex m_mutex;
    TimePoint m_now{std::chrono::seconds(1000)};
    int m_sleeps = 0;
};

} // namespace NsBridge
