/*
 * The constructor starts a thread that writes held-back rate-limited log lines every
 * kHeldBackCheckPeriod and flushes the log roughly every kLogFlushPeriod. It runs until the
 * destructor sets m_stop and joins it.
 */
#include "platform/LogFlushTask.h"

#include "platform/RateLimitedLog.h"
#include "platform/RateLimitedLogRegistry.h"

LogFlushTask::LogFlushTask() : m_thread([this] { Run(); }) {}

LogFlushTask::~LogFlushTask()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
    // Once the thread has stopped, all remaining held-back lines are written and the log is
    // flushed a last time.
    CRateLimitedLogRegistry::Process().WriteAllHeldBack();
    FlushLog();
}

void LogFlushTask::Run()
{
    auto nextFlush = std::chrono::steady_clock::now() + kLogFlushPeriod;
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_wake.wait_for(lock, kHeldBackCheckPeriod, [this] { return m_stop; })) {
        // The mutex is released during the work, so the destructor can set m_stop without waiting
        // for a write or a flush.
        lock.unlock();
        CRateLimitedLogRegistry::Process().WriteHeldBack(RateLimitedLogNow());
        if (const auto now = std::chrono::steady_clock::now(); now >= nextFlush) {
            FlushLog();
            nextFlush = now + kLogFlushPeriod;
        }
        lock.lock();
    }
}
