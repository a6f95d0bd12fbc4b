#pragma once
// Keeps a repeated line from flooding the log: at most one line of a kind per interval. Events
// held back are counted; their count reaches the log with the next line let through, or, when
// none follows, from the registry's pass (the log-flush task's, about every quarter second)
// once the interval since the last line is over, or when the log goes. So every event is told
// within about an interval, whether or not another one comes.
//
// Threads: Count and WriteHeldBack may be called from any thread; construction and destruction
// on the owner's thread. m_mutex guards the counting state; the held-back line is written
// without it (a registry pass holds only the registry's lock then, which keeps this object
// alive until the pass is done).

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

class CRateLimitedLogRegistry;

class CRateLimitedLog {
public:
    // Writes the line for `heldBack` events that no line told of yet.
    using HeldBackLine = std::function<void(uint64_t heldBack)>;

    // Registers with `registry` until destroyed.
    explicit CRateLimitedLog(HeldBackLine heldBackLine, std::chrono::nanoseconds interval = std::chrono::seconds(1));
    CRateLimitedLog(HeldBackLine heldBackLine, std::chrono::nanoseconds interval, CRateLimitedLogRegistry& registry);
    CRateLimitedLog(const CRateLimitedLog&) = delete;
    CRateLimitedLog& operator=(const CRateLimitedLog&) = delete;
    // Unregisters, then writes what is still held back.
    ~CRateLimitedLog();

    // Counts one event at `now` (steady clock, nanoseconds). When a line is due, the first
    // event or the first one an interval after the last line, answers the number of events
    // the line stands for: this one and those held back since the last line; else nothing.
    std::optional<uint64_t> Count(int64_t nowNanoseconds);
    // The same on the steady clock.
    std::optional<uint64_t> Count();
    // For callers whose own line tells of one event: counts one event at `now`; true when the
    // caller writes its line for it (a line is due and nothing was held back). When a line is
    // due and events were held back, the held-back line is written for them and this one, and
    // the answer is false.
    bool Admit(int64_t nowNanoseconds);

    // Writes the held-back line when events are held back and an interval has passed since the
    // last line; that line then counts as the last.
    void WriteHeldBack(int64_t nowNanoseconds);
    // Writes the held-back line now, whatever the time.
    void WriteAllHeldBack();

private:
    void writeHeldBack(std::optional<int64_t> nowNanoseconds);

    const HeldBackLine m_heldBackLine;
    const int64_t m_intervalNanoseconds;
    CRateLimitedLogRegistry& m_registry;
    std::mutex m_mutex;
    bool m_logged = false;             // guarded by m_mutex
    int64_t m_lastLineNanoseconds = 0; // guarded by m_mutex
    uint64_t m_heldBack = 0;           // guarded by m_mutex
};

// Now on the steady clock, in nanoseconds, as CRateLimitedLog counts time.
int64_t RateLimitedLogNow();
