#pragma once
// One I/O thread: waits on epoll for the descriptors registered with it, runs the work posted to
// it and the timers that come due, in that thread. A registered descriptor names a handler that
// is held weakly: a handler that is gone is simply not called.
//
// remove() from another thread returns only after any call into the handler that had started has
// ended, so the owner may release what the handler uses; a descriptor removed during a pass is
// not reported again in that pass. Everything runs on the loop's thread and must not block.
//
// A busy loop gathers readiness: while descriptors become ready at several per kGatherPause, a
// pass that comes soon after the previous one that found work is followed by a pause of at most
// kGatherPause before the loop looks again, so that the descriptors that became ready meanwhile
// are served together in one wake-up (GatherPolicy). A lightly loaded loop serves each readiness
// at once: there a pause would cost more wake-ups than it saves.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

class IIoHandler {
public:
    virtual ~IIoHandler() = default;
    // `events` are epoll's readiness bits (EPOLLIN, EPOLLOUT, EPOLLERR, EPOLLHUP, ...).
    virtual void onReady(uint32_t events) = 0;
};

class IoLoop {
public:
    using Clock = std::chrono::steady_clock;
    using Work = std::function<void()>;

    // Throws std::system_error when the epoll instance, the wake descriptor or the thread cannot
    // be made.
    IoLoop();
    ~IoLoop();
    IoLoop(const IoLoop&) = delete;
    IoLoop& operator=(const IoLoop&) = delete;

    // Watches `fd` for `events` (edge-triggered when EPOLLET is among them); false (errno set)
    // when epoll refused it. A descriptor is registered at most once.
    bool add(int fd, uint32_t events, std::weak_ptr<IIoHandler> handler);
    bool modify(int fd, uint32_t events);
    // Stops watching `fd`; see the class comment for the guarantee.
    void remove(int fd);

    // Runs `work` on the loop's thread soon, after what was posted before it.
    void post(Work work);
    // Runs `work` on the loop's thread once `delay` has passed; the id cancels it.
    uint64_t runAfter(std::chrono::milliseconds delay, Work work);
    void cancel(uint64_t timer);

    bool onLoopThread() const { return std::this_thread::get_id() == m_threadId.load(); }
    // How many descriptors are registered.
    size_t registered() const;

    // The longest a busy loop waits before looking for readiness again.
    static constexpr std::chrono::microseconds kGatherPause{1000};

private:
    // What epoll reports back for a descriptor. It outlives its removal until the end of the
    // pass, so that a readiness already taken from epoll finds it marked instead of gone.
    struct Registration {
        std::weak_ptr<IIoHandler> handler;
        std::atomic<bool> removed{false};
    };

    void run();
    void wake();
    // Waits until the loop has finished the pass it is in (not on the loop's thread).
    void waitForPass();
    int nextTimeoutMs();
    void runDueTimers();
    void runPosted();
    void dispatch(Registration& registration, uint32_t events);
    void releaseRemoved();

    int m_epoll = -1;
    int m_wake = -1;
    mutable std::mutex m_mutex;
    std::unordered_map<int, std::unique_ptr<Registration>> m_registrations;
    std::vector<std::unique_ptr<Registration>> m_removed;
    std::vector<Work> m_posted;
    std::multimap<Clock::time_point, std::pair<uint64_t, Work>> m_timers;
    uint64_t m_nextTimer = 1;
    std::atomic<bool> m_wakePending{false};
    std::atomic<bool> m_stop{false};
    std::atomic<std::thread::id> m_threadId{};
    std::thread m_thread;
};
