#pragma once
// When an I/O loop pauses to gather readiness before it looks again.
//
// A pause costs a timer wake-up of its own; it pays only when the descriptors that become ready
// during it would otherwise each have woken the loop. So the loop pauses only while readiness
// comes at several descriptors per pause on average (measured over a window of passes), and
// then only after a pass that found more than one descriptor or came within a pause of the
// previous readiness. A lightly loaded loop serves each readiness at once.

#include <chrono>

class GatherPolicy {
public:
    using Clock = std::chrono::steady_clock;

    explicit GatherPolicy(std::chrono::microseconds pause) : m_pause(pause) {}

    // After a pass that woke at `woken` and served `served` descriptors: whether to pause
    // before the next look.
    bool afterPass(Clock::time_point woken, int served);

    // Readiness per pause, on average over the window, from which pausing pays.
    static constexpr int kWorthwhilePerPause = 2;
    // The window is this many pauses long.
    static constexpr int kWindowPauses = 20;

private:
    const std::chrono::microseconds m_pause;
    Clock::time_point m_lastReadiness{};
    Clock::time_point m_windowStart{};
    long m_servedInWindow = 0;
    bool m_busy = false;
};
