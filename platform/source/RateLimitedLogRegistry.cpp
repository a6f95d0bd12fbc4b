/*
 * Keeps the set of live rate-limited logs so that their held-back tallies can be written together.
 */
#include "platform/RateLimitedLogRegistry.h"

#include "platform/RateLimitedLog.h"

CRateLimitedLogRegistry& CRateLimitedLogRegistry::Process()
{
    // Never destroyed: lines of static storage may unregister after every other static is gone.
    static auto* registry = new CRateLimitedLogRegistry;
    return *registry;
}

void CRateLimitedLogRegistry::Add(CRateLimitedLog* log)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_logs.insert(log);
}

void CRateLimitedLogRegistry::Remove(CRateLimitedLog* log)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_logs.erase(log);
}

// The registry mutex stays held while each log's callback runs. A callback must therefore not
// create or destroy a log in this registry, because Add and Remove would wait on the same mutex.
void CRateLimitedLogRegistry::WriteHeldBack(int64_t nowNanoseconds)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (CRateLimitedLog* log : m_logs) {
        log->WriteHeldBack(nowNanoseconds);
    }
}

void CRateLimitedLogRegistry::WriteAllHeldBack()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (CRateLimitedLog* log : m_logs) {
        log->WriteAllHeldBack();
    }
}
