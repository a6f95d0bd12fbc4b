#pragma once
// The unsent bytes of several connections' schedulers together, held within a bound. Every
// scheduler takes the length of each message it queues and gives it back when the message
// leaves; the process has one budget that all connections share.
//
// Threads: any; the counters are atomics, no lock is taken.

#include <atomic>
#include <cstdint>

class UnsentByteBudget {
public:
    explicit UnsentByteBudget(uint64_t limit) : m_limit(limit) {}
    UnsentByteBudget(const UnsentByteBudget&) = delete;
    UnsentByteBudget& operator=(const UnsentByteBudget&) = delete;

    // The budget of all connections of the process (kDefaultMaxUnsentBytesPerProcess at start).
    static UnsentByteBudget& process();

    // Takes `bytes` when they fit within the limit together with what is held; otherwise false,
    // and nothing is taken.
    bool tryTake(uint64_t bytes);
    // Takes `bytes` whatever the limit (messages that are bounded elsewhere).
    void take(uint64_t bytes) { m_held.fetch_add(bytes, std::memory_order_relaxed); }
    void give(uint64_t bytes) { m_held.fetch_sub(bytes, std::memory_order_relaxed); }

    uint64_t held() const { return m_held.load(std::memory_order_relaxed); }
    uint64_t limit() const { return m_limit.load(std::memory_order_relaxed); }
    // A lower limit refuses new messages until enough of those held have left.
    void setLimit(uint64_t limit) { m_limit.store(limit, std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> m_held{0};
    std::atomic<uint64_t> m_limit;
};
