#pragma once
// A run of refusals of one kind of request on one connection, so that a peer that repeats a
// refused request costs one log line per run instead of one per request. Safe from any thread.

#include <atomic>
#include <cstdint>

namespace NsCommon {

class RefusalEpisode {
public:
    // Counts one refusal; true for the first of a run (the caller logs it).
    bool refuse() { return m_refused.fetch_add(1, std::memory_order_relaxed) == 0; }
    // Ends the run: the refusals it held, 0 when there was none (the caller logs a count).
    uint64_t end() { return m_refused.exchange(0, std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> m_refused{0};
};

} // namespace NsCommon
