/*
 * Throttles repeated log events. Count lets the first event through and then at most one per
 * interval, tallying the events held back in between and handing that tally out with the next
 * event that passes. Each log registers itself in a registry, so held-back tallies can be written
 * by a periodic sweep or when the log is destroyed. The m_heldBackLine callback is called outside
 * m_mutex.
 */
#include "platform/RateLimitedLog.h"

#include "platform/RateLimitedLogRegistry.h"

// Steady-clock nanoseconds, the scale that the interval and all timestamps here use.
int64_t RateLimitedLogNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

CRateLimitedLog::CRateLimitedLog(HeldBackLine heldBackLine, std::chrono::nanoseconds interval)
    : CRateLimitedLog(std::move(heldBackLine), interval, CRateLimitedLogRegistry::Process())
{
}

CRateLimitedLog::CRateLimitedLog(HeldBackLine heldBackLine, std::chrono::nanoseconds interval,
                                 CRateLimitedLogRegistry& registry)
    : m_heldBackLine(std::move(heldBackLine)),
      m_intervalNanoseconds(interval.count()),
      m_registry(registry)
{
    m_registry.Add(this);
}

// Unregisters first so that no registry sweep reaches the log while it is being destroyed, then
// writes any tally that is left.
CRateLimitedLog::~CRateLimitedLog()
{
    m_registry.Remove(this);
    WriteAllHeldBack();
}

// With a one-second interval, events at 0 s, 0.2 s, 0.5 s and 1.1 s return 1, nothing, nothing and
// 3.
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
    return Count(RateLimitedLogNow());
}

bool CRateLimitedLog::Admit(int64_t nowNanoseconds)
{
    const auto events = Count(nowNanoseconds);
    if (!events) {
        return false;
    }
    // A tally of 1 means nothing was held back, so the caller writes its own line. Otherwise the
    // callback reports the tally, which includes this event, in place of that line.
    if (*events == 1) {
        return true;
    }
    m_heldBackLine(*events);
    return false;
}

void CRateLimitedLog::WriteHeldBack(int64_t nowNanoseconds)
{
    writeHeldBack(nowNanoseconds);
}

void CRateLimitedLog::WriteAllHeldBack()
{
    writeHeldBack(std::nullopt);
}

// With a time, writes only once the interval has passed since the last line, and restarts the
// interval. Without a time, writes regardless. The callback runs after the lock is released, so it
// may use this log itself.
void CRateLimitedLog::writeHeldBack(std::optional<int64_t> nowNanoseconds)
{
    uint64_t heldBack = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_heldBack == 0 || (nowNanoseconds && *nowNanoseconds - m_lastLineNanoseconds < m_intervalNanoseconds)) {
            return;
        }
        heldBack = m_heldBack;
        m_heldBack = 0;
        if (nowNanoseconds) {
            m_lastLineNanoseconds = *nowNanoseconds;
        }
    }
    m_heldBackLine(heldBack);
}
