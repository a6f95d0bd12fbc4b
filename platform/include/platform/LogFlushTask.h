#pragma once
// The log's periodic pass: the counts that rate-limited lines hold back are written about every
// kHeldBackCheckPeriod once due (CRateLimitedLogRegistry::Process()), and records that no
// warning pushed out reach the file within kLogFlushPeriod. When the task ends, every count
// still held back is written and the log flushed.
//
// Threads: its own thread makes the passes; construction and destruction on the owner's thread.

#include "platform/LogSetup.h"

#include <condition_variable>
#include <mutex>
#include <thread>

// How often the task looks for held-back counts that are due.
inline constexpr std::chrono::milliseconds kHeldBackCheckPeriod{250};

// Makes the passes on a thread of its own while it exists.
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
