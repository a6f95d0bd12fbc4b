#include "platform/RateLimitedLog.h"

CRateLimitedLog::CRateLimitedLog(std::chrono::nanoseconds interval) : m_intervalNanoseconds(interval.count()) {}

std::optional<uint64_t> CRateLimitedLog::Count(int64_t nowNanoseconds)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_logged && nowNanoseconds - m_lastLineNanoseconds < m_intervalNanoseconds) {
        ++m_heldBack;
        return std::nullopt;
    }
    m_logged = true;
    m_lastLineNanoseconds = nowNanoseconds;
    const uint64_t events = m_heldBack + 1;
    m_heldBack = 0;
    return events;
}

std::optional<uint64_t> CRateLimitedLog::Count()
{
    return Count(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}
