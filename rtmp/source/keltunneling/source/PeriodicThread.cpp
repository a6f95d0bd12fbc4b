/*
 * Runs a step on a platform thread that first waits for release or stop, then calls the step and
 * sleeps the period between calls on a condition variable, so a stop wakes it at once. The thread
 * keeps its own reference to the shared State and its Start record and never reads the
 * PeriodicThread after it begins. The handle is guarded by m_threadMutex and the flags by the
 * State's mutex, so start and stop may come from different threads.
 */
#include "PeriodicThread.h"

#include "rtmp/Exception.h"

#include <chrono>
#include <utility>

namespace NsKelTunneling {

// Heap record handed to the thread, which takes ownership of it; its State reference keeps the
// flags alive after the PeriodicThread is gone.
struct PeriodicThread::Start {
    std::shared_ptr<State> state;
    std::function<bool()> step;
    unsigned periodMs;
};

void PeriodicThread::start(std::function<bool()> step, unsigned periodMs, bool held)
{
    std::lock_guard<std::mutex> threadLock(m_threadMutex);
    if (m_thread) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        // A stop that came before start leaves no thread, so a stopped object can never be started
        // again.
        if (m_state->stopped) {
            return;
        }
        m_state->released = !held;
    }
    auto* start = new Start{m_state, std::move(step), periodMs};
    m_thread = Platform::Threading::CreateThread(&PeriodicThread::threadMain, start);
    if (!m_thread) {
        // Creation failed, so no thread took ownership of the record and it is freed here.
        delete start;
        throw Exception(NsCommon::kErrorNoThread);
    }
}

void PeriodicThread::release()
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->released = true;
    m_state->changed.notify_all();
}

void PeriodicThread::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->stopped = true;
        m_state->changed.notify_all();
    }
    Platform::Handle thread;
    {
        std::lock_guard<std::mutex> threadLock(m_threadMutex);
        thread = std::exchange(m_thread, Platform::Handle());
    }
    if (thread) {
        // Joining from the thread itself returns at once; the thread then runs on detached.
        Platform::Threading::JoinThread(thread);
        Platform::Threading::Close(thread);
    }
}

unsigned PeriodicThread::threadMain(void* argument)
{
    std::unique_ptr<Start> start(static_cast<Start*>(argument));
    State& state = *start->state;
    {
        std::unique_lock<std::mutex> lock(state.mutex);
        // The predicate covers spurious wakeups and a release or stop that happened before this
        // wait began.
        state.changed.wait(lock, [&] { return state.released || state.stopped; });
    }
    const auto period = std::chrono::milliseconds(start->periodMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            if (state.stopped) {
                break;
            }
        }
        if (!start->step()) {
            break;
        }
        std::unique_lock<std::mutex> lock(state.mutex);
        // True means stop was seen; false means the period passed. The step therefore runs once
        // right after release and then once every periodMs.
        if (state.changed.wait_for(lock, period, [&] { return state.stopped; })) {
            break;
        }
    }
    // The step may hold the last reference to its owner's objects: release it on this thread.
    start->step = nullptr;
    return 0;
}

} // namespace NsKelTunneling
