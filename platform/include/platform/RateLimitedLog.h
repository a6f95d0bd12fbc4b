#pragma once
// Keeps a repeated event from flooding the log: at most one line per interval, and that line
// tells how many events it stands for. Events held back are counted into the next line that
// is let through. Any thread may call.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

class CRateLimitedLog {
public:
    explicit CRateLimitedLog(std::chrono::nanoseconds interval = std::chrono::seconds(1));
    CRateLimitedLog(const CRateLimitedLog&) = delete;
    CRateLimitedLog& operator=(const CRateLimitedLog&) = delete;

    // Counts one event at `now` (steady clock, nanoseconds). When a line is due, the first
    // event or the first one an interval after the last line, answers the number of events
    // the line stands for: this one and those held back since the last line; else nothing.
    std::optional<uint64_t> Count(int64_t nowNanoseconds);
    // The same on the steady clock.
    std::optional<uint64_t> Count();

private:
    const int64_t m_intervalNanoseconds;
    std::mutex m_mutex;
    bool m_logged = false;             // guarded by m_mutex
    int64_t m_lastLineNanoseconds = 0; // guarded by m_mutex
    uint64_t m_heldBack = 0;           // guarded by m_mutex
};
