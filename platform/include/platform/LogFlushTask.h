#pragma once
// The log's periodic flush: records that no warning pushed out reach the file within
// kLogFlushPeriod.
//
// Threads: its own thread flushes; construction and destruction on the owner's thread.

#include "platform/LogSetup.h"

#include <condition_variable>
#include <mutex>
#include <thread>

// Flushes the log every kLogFlushPeriod on a thread of its own while it exists.
class LogFlushTask {
public:
    LogFlushTask();
    LogFlushTask(const LogFlushTask&) = delete;
    LogFlushTask& operator=(const LogFlushTask&) = delete;
    ~LogFlushTask();

private:
    void Run();

    std::mutex m_mutex; // guards m_stop
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};
