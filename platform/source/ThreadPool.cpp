/*
 * Runs queued tasks on a fixed set of worker threads. Workers sleep on m_wakeUp under m_waitMutex
 * until m_taskCount is positive or m_stop is set. They then take the front task under m_queueMutex
 * and run it outside both locks, logging any exception. Start creates the workers; Stop wakes and
 * joins them.
 */
#include "platform/ThreadPool.h"

#include <boost/log/trivial.hpp>

#include <pthread.h>

#include <algorithm>
#include <exception>

// A count of 0 is raised to 1.
ThreadPool::ThreadPool(std::string name, uint32_t threadCount)
    : m_name(std::move(name)), m_threadCount(threadCount == 0 ? 1 : threadCount)
{
}

// Tasks still queued when the workers stop are discarded without being run.
ThreadPool::~ThreadPool()
{
    Stop();
    std::lock_guard<std::mutex> queueLock(m_queueMutex);
    m_tasks.clear();
    m_taskCount.store(0);
}

void ThreadPool::Start()
{
    // A second Start does nothing, and since Stop does not clear m_threads, this includes a Start
    // after Stop.
    if (!m_threads.empty()) {
        return;
    }
    const uint32_t count = std::min(m_threadCount, kMaxThreadCount);
    if (count < m_threadCount) {
        BOOST_LOG_TRIVIAL(warning) << "Thread pool " << m_name << ": " << m_threadCount << " threads asked for, starting "
                                   << count;
    }
    // A failed thread creation ends the loop; the threads already started keep running and are
    // joined by Stop.
    try {
        m_threads.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            m_threads.emplace_back([this] { RunWorker(); });
            // Thread names are limited to 15 characters.
            pthread_setname_np(m_threads.back().native_handle(), m_name.substr(0, 15).c_str());
        }
    } catch (const std::exception& error) {
        BOOST_LOG_TRIVIAL(error) << "Thread pool " << m_name << ": started " << m_threads.size() << " of " << count
                                 << " threads: " << error.what();
    }
}

void ThreadPool::Stop()
{
    {
        // Under the wait mutex, so no idle thread can test the flag and then miss the broadcast.
        std::lock_guard<std::mutex> waitLock(m_waitMutex);
        m_stop.store(true);
        m_wakeUp.notify_all();
    }
    for (auto& thread : m_threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

void ThreadPool::RunWorker()
{
    for (;;) {
        {
            std::unique_lock<std::mutex> waitLock(m_waitMutex);
            m_wakeUp.wait(waitLock, [this] { return m_stop.load() || m_taskCount.load() > 0; });
        }
        // Stop is checked before the queue, so tasks still queued at Stop are not run.
        if (m_stop.load()) {
            return;
        }
        std::function<void()> task;
        {
            std::lock_guard<std::mutex> queueLock(m_queueMutex);
            // Another worker woken by the same count may already have taken the task; in that case
            // task stays empty and the loop waits again.
            if (!m_tasks.empty()) {
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
                m_taskCount.fetch_sub(1);
            }
        }
        if (task) {
            RunGuarded(task);
        }
    }
}

void ThreadPool::RunGuarded(const std::function<void()>& task) const
{
    // An exception leaving a thread's function would end the process, so every kind is caught and
    // logged here.
    try {
        task();
    } catch (const Exception& error) {
        BOOST_LOG_TRIVIAL(error) << "Thread pool " << m_name << ": a task ended with SDK exception " << error.getCode();
    } catch (const char* text) {
        BOOST_LOG_TRIVIAL(error) << "Thread pool " << m_name << ": a task ended with exception " << text;
    } catch (const std::exception& error) {
        BOOST_LOG_TRIVIAL(error) << "Thread pool " << m_name << ": a task ended with exception " << error.what();
    } catch (...) {
        BOOST_LOG_TRIVIAL(error) << "Thread pool " << m_name << ": a task ended with an unknown exception";
    }
}
