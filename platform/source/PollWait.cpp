/*
 * Waits for descriptors to become readable against a deadline on the monotonic clock. PollReadable
 * retries after signals, using only the time still left.
 */
#include "PollWait.h"

#include "platform/Waitable.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace {

int64_t nowNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

// With kWaitInfinite, the end time is still computed but Remaining never reads it.
WaitDeadline::WaitDeadline(uint32_t milliseconds)
    : m_infinite(milliseconds == kWaitInfinite), m_endNanoseconds(nowNanoseconds() + int64_t{milliseconds} * 1000000)
{
}

uint32_t WaitDeadline::Remaining() const
{
    if (m_infinite) {
        return kWaitInfinite;
    }
    const int64_t left = m_endNanoseconds - nowNanoseconds();
    // The result rounds up so a wait never ends early: 1.2 ms left gives 2.
    return left <= 0 ? 0 : static_cast<uint32_t>((left + 999999) / 1000000);
}

int PollReadable(std::vector<pollfd>& descriptors, uint32_t milliseconds)
{
    const WaitDeadline deadline(milliseconds);
    for (;;) {
        for (auto& descriptor : descriptors) {
            // Both fields are reset on every round because poll overwrites revents.
            descriptor.events = POLLIN;
            descriptor.revents = 0;
        }
        const uint32_t left = deadline.Remaining();
        // The time is clamped because poll takes a signed int; kWaitInfinite becomes -1, which
        // means no limit.
        const int timeout = left == kWaitInfinite ? -1 : static_cast<int>(std::min<uint32_t>(left, INT32_MAX));
        const int result = ::poll(descriptors.data(), descriptors.size(), timeout);
        if (result >= 0 || errno != EINTR) {
            return result;
        }
    }
}
