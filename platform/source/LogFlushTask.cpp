#include "platform/LogFlushTask.h"

LogFlushTask::LogFlushTask() : m_thread([this] { Run(); }) {}

LogFlushTask::~LogFlushTask()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void LogFlushTask::Run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_wake.wait_for(lock, kLogFlushPeriod, [this] { return m_stop; })) {
        FlushLog();
    }
}
