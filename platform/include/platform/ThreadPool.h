#pragma once
// A named pool of threads over a first-in-first-out queue of tasks. The owner queues a task,
// then starts the threads when none run yet (both under a lock of its own). Stopping wins over
// queued tasks: they are destroyed without running. After the stop a task runs at once on the
// caller's thread. An exception that leaves a task is logged and the pool goes on.

#include "rtmp/Exception.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class ThreadPool {
public:
    static constexpr uint32_t kMaxThreadCount = 256;

    // A thread count of 0 is taken as 1, so queued tasks always have a thread to run them.
    ThreadPool(std::string name, uint32_t threadCount);
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    ~ThreadPool();

    // True when queued; false when the pool was stopped and the task already ran here.
    template <typename Task>
    bool Enqueue(Task&& task)
    {
        if (m_stop.load()) {
            RunGuarded(std::function<void()>(std::forward<Task>(task)));
            return false;
        }
        try {
            std::lock_guard<std::mutex> queueLock(m_queueMutex);
            m_tasks.emplace_back(std::forward<Task>(task));
            m_taskCount.fetch_add(1);
        } catch (const std::bad_alloc&) {
            NsCommon::throwOutOfMemory();
        }
        std::lock_guard<std::mutex> waitLock(m_waitMutex);
        m_wakeUp.notify_one();
        return true;
    }

    bool IsStarted() const { return !m_threads.empty(); }
    // Creates the threads when none exist; a later call does nothing. At most kMaxThreadCount
    // start; when the system refuses a thread, the ones made so far run and the refusal is
    // logged (with none, IsStarted stays false and a later Start tries again).
    void Start();
    // Raises the stop flag, wakes every thread and joins them; a running task ends first.
    void Stop();

    const std::string& GetName() const { return m_name; }
    uint32_t GetThreadCount() const { return m_threadCount; }

private:
    void RunWorker();
    void RunGuarded(const std::function<void()>& task) const;

    std::string m_name;
    uint32_t m_threadCount;
    std::vector<std::thread> m_threads;
    std::mutex m_waitMutex;
    std::condition_variable m_wakeUp;
    std::atomic<bool> m_stop{false};
    std::mutex m_queueMutex;
    std::deque<std::function<void()>> m_tasks;
    std::atomic<size_t> m_taskCount{0}; // readable without the queue mutex
};
