#pragma once
// The rate-limited log lines of a process, so that one periodic pass writes the counts they
// hold back although no further event comes (the log-flush task makes that pass).
//
// Threads: any. m_mutex guards m_logs and is held through a whole pass, so a line that
// unregisters waits until a pass over it is done; lock order: the registry's mutex, then a
// line's own. A held-back line's writer must not register or unregister lines.

#include <cstdint>
#include <mutex>
#include <set>

class CRateLimitedLog;

class CRateLimitedLogRegistry {
public:
    CRateLimitedLogRegistry() = default;
    CRateLimitedLogRegistry(const CRateLimitedLogRegistry&) = delete;
    CRateLimitedLogRegistry& operator=(const CRateLimitedLogRegistry&) = delete;

    // The registry of the process, which the log-flush task drains.
    static CRateLimitedLogRegistry& Process();

    void Add(CRateLimitedLog* log);
    void Remove(CRateLimitedLog* log);

    // Every line writes the events it holds back once its interval since its last line is over.
    void WriteHeldBack(int64_t nowNanoseconds);
    // Every line writes the events it holds back now (before the log goes).
    void WriteAllHeldBack();

private:
    std::mutex m_mutex;
    std::set<CRateLimitedLog*> m_logs; // guarded by m_mutex
};
