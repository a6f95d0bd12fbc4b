#pragma once
// Waiting for descriptors to turn readable within a time limit.

#include <poll.h>

#include <cstdint>
#include <vector>

// Polls until one descriptor is readable (or hung up) or the time is over; kWaitInfinite
// waits without limit. Retries after signals. Returns the poll result (0 on time-out).
int PollReadable(std::vector<pollfd>& descriptors, uint32_t milliseconds);

// A deadline on the monotonic clock, for waits that loop.
class WaitDeadline {
public:
    explicit WaitDeadline(uint32_t milliseconds);
    // Milliseconds left (kWaitInfinite stays infinite); 0 once passed.
    uint32_t Remaining() const;

private:
    bool m_infinite;
    int64_t m_endNanoseconds;
};
