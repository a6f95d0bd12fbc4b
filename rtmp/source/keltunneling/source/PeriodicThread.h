#pragma once
// A session's own thread: runs a step at a fixed period until it is stopped or the step says
// it is done. The thread keeps what it needs in a shared state of its own, so its owner may
// be destroyed on that very thread (the owner's step holds the only reference for a moment):
// stopping then does not wait for the thread, and the thread never touches the owner again.

#include "rtmp/Platform.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace NsKelTunneling {

class PeriodicThread {
public:
    PeriodicThread() = default;
    ~PeriodicThread() { stop(); }
    PeriodicThread(const PeriodicThread&) = delete;
    PeriodicThread& operator=(const PeriodicThread&) = delete;

    // Starts the thread: it waits for release() when `held` is true, then runs `step` every
    // `periodMs` milliseconds while `step` answers true. Throws Exception(4) when the thread
    // cannot be started; a second start does nothing.
    void start(std::function<bool()> step, unsigned periodMs, bool held);
    // Lets a held thread begin.
    void release();
    // Ends the thread and waits for it, unless called on the thread itself.
    void stop();

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
        bool stopped = false;
    };
    struct Start;

    static unsigned threadMain(void* argument);

    std::shared_ptr<State> m_state = std::make_shared<State>();
    std::mutex m_threadMutex; // guards the handle: start and stop may come from different threads
    Platform::Handle m_thread;
};

} // namespace NsKelTunneling
