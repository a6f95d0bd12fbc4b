/*
 * Runs one thread that calls the trim function, malloc_trim(0) by default, after Released() asks
 * for it, at most once per interval; requests made while one is pending merge into it. Stop wakes
 * the thread and joins it unless called on it.
 */
#include "bridge/HeapTrimmer.h"

#include <malloc.h>

#include <utility>

namespace NsBridge {

CHeapTrimmer::CHeapTrimmer(std::chrono::steady_clock::duration interval, Trim trim)
    : m_interval(interval),
      m_trim(trim ? std::move(trim) : Trim([] { ::malloc_trim(0); })),
      m_thread([this] { run(); })
{
}

CHeapTrimmer::~CHeapTrimmer()
{
    Stop();
}

void CHeapTrimmer::Released()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_pending || m_stopped) {
            return;
        }
        m_pending = true;
    }
    m_wake.notify_one();
}

void CHeapTrimmer::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopped = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) {
        m_thread.join();
    }
}

void CHeapTrimmer::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (true) {
        m_wake.wait(lock, [this] { return m_pending || m_stopped; });
        // After the first trim, each later one waits until the interval since the last has passed,
        // ending early only on stop.
        if (m_lastTrim && m_wake.wait_until(lock, *m_lastTrim + m_interval, [this] { return m_stopped; })) {
            return;
        }
        if (m_stopped) {
            return;
        }
        m_pending = false;
        // Unlocked during the trim so Released and Stop never wait on it.
        lock.unlock();
        m_trim();
        lock.lock();
        m_lastTrim = std::chrono::steady_clock::now();
    }
}

} // namespace NsBridge
