/*
 * Runs callbacks on one background thread once their deadlines pass, unless the object they watch
 * is gone by then. Watchdog::arm turns a delay into a steady-clock deadline and hands it to the
 * process-wide Timers instance. That instance keeps its entries in a multimap ordered by deadline,
 * under one mutex. The thread sleeps on a condition variable until the earliest deadline, or until
 * a new entry or shutdown wakes it, then removes that entry and runs it.
 */
#include "rtmp/Watchdog.h"

#include "rtmp/Logger.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The timer thread starts with the first deadline and is joined when the process ends.
class Timers {
public:
    static Timers& instance()
    {
        static Timers timers;
        return timers;
    }

    // Entries with equal deadlines are all kept. The notify wakes the thread so it can re-plan
    // when the new deadline is earlier than the one it is waiting for.
    void add(Clock::time_point deadline, std::weak_ptr<void> alive, std::function<void()> expired)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_deadlines.emplace(deadline, Entry{std::move(alive), std::move(expired)});
        if (!m_thread.joinable()) {
            m_thread = std::thread([this] { run(); });
        }
        m_changed.notify_one();
    }

    ~Timers()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Once the flag is set, the run loop exits at its next check, so entries still pending
            // are discarded without running.
            m_stopping = true;
            m_changed.notify_one();
        }
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

private:
    struct Entry {
        std::weak_ptr<void> alive;
        std::function<void()> expired;
    };

    void run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stopping) {
            if (m_deadlines.empty()) {
                m_changed.wait(lock);
                continue;
            }
            const auto next = m_deadlines.begin();
            if (Clock::now() < next->first) {
                m_changed.wait_until(lock, next->first);
                continue;
            }
            Entry entry = std::move(next->second);
            m_deadlines.erase(next);
            // The lock is released for the callback so that it can arm further timers through add
            // without deadlocking. The entry is already out of the map, so it runs at most once.
            lock.unlock();
            if (!entry.alive.expired()) {
                try {
                    entry.expired();
                } catch (...) {
                    SDK_LOG(NsCommon::LogError, "[Watchdog]: Exception while ending a connection that ran out of time");
                }
            }
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::multimap<Clock::time_point, Entry> m_deadlines;
    std::thread m_thread;
    bool m_stopping = false;
};

} // namespace

void Watchdog::arm(std::weak_ptr<void> alive, unsigned milliseconds, std::function<void()> expired)
{
    Timers::instance().add(Clock::now() + std::chrono::milliseconds(milliseconds), std::move(alive),
                           std::move(expired));
}
