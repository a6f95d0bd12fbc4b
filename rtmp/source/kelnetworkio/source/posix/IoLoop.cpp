/*
 * Runs one epoll thread per IoLoop. Each pass waits on epoll: until the nearest timer, or with a
 * zero timeout when work is posted or when gathering. It dispatches readiness to live handlers,
 * then frees removed registrations, runs due timers and posted work, and drops pending SIGPIPEs.
 * The mutex guards registrations, removed entries, posted work and timers; callbacks run with it
 * released, so they may call back into the loop. Other threads wake the loop through an eventfd,
 * registered with a null pointer and coalesced by m_wakePending.
 */
#include "IoLoop.h"

#include "GatherPolicy.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <future>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

namespace {

// Ready descriptors beyond this count are reported in later passes.
constexpr int kEventsPerPass = 256;

[[noreturn]] void throwSystemError(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

// SIGPIPE stays blocked on a loop thread (OpenSSL writes with plain write()); one raised by a
// pass is taken back after it.
void blockSigpipe()
{
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

void discardSigpipe()
{
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    const timespec now{};
    // A zero timeout makes sigtimedwait poll: it takes each pending SIGPIPE and returns at once
    // when none is left.
    while (sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
    }
}

} // namespace

IoLoop::IoLoop()
{
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll < 0) {
        throwSystemError("epoll_create1");
    }
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0) {
        const int error = errno;
        ::close(m_epoll);
        errno = error;
        throwSystemError("eventfd");
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr; // the wake descriptor has no registration
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &event);
    try {
        m_thread = std::thread([this] { run(); });
    } catch (...) {
        ::close(m_wake);
        ::close(m_epoll);
        throw;
    }
}

IoLoop::~IoLoop()
{
    m_stop.store(true);
    wake();
    m_thread.join();
    ::close(m_wake);
    ::close(m_epoll);
}

bool IoLoop::add(int fd, uint32_t events, std::weak_ptr<IIoHandler> handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A second add for the same descriptor fails with EEXIST and leaves its registration
    // untouched.
    if (m_registrations.count(fd) != 0) {
        errno = EEXIST;
        return false;
    }
    auto registration = std::make_unique<Registration>();
    registration->handler = std::move(handler);
    epoll_event event{};
    event.events = events;
    event.data.ptr = registration.get();
    // Registered before epoll may report it, so that the first readiness finds its handler.
    m_registrations.emplace(fd, std::move(registration));
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
        const int error = errno;
        m_registrations.erase(fd);
        errno = error;
        return false;
    }
    return true;
}

bool IoLoop::modify(int fd, uint32_t events)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_registrations.find(fd);
    if (found == m_registrations.end()) {
        errno = ENOENT;
        return false;
    }
    epoll_event event{};
    event.events = events;
    event.data.ptr = found->second.get();
    return epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event) == 0;
}

void IoLoop::remove(int fd)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_registrations.find(fd);
        if (found == m_registrations.end()) {
            return;
        }
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
        // Readiness of this pass may still point at it: released once the pass is over.
        found->second->removed.store(true);
        m_removed.push_back(std::move(found->second));
        m_registrations.erase(found);
    }
    // The loop thread needs no wait, as no handler call runs beside it. From another thread, the
    // posted marker runs only after this pass's dispatching.
    if (!onLoopThread()) {
        waitForPass();
    }
}

size_t IoLoop::registered() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_registrations.size();
}

void IoLoop::post(Work work)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_posted.push_back(std::move(work));
    }
    // The loop runs what was posted at the end of the pass it is in.
    if (!onLoopThread()) {
        wake();
    }
}

uint64_t IoLoop::runAfter(std::chrono::milliseconds delay, Work work)
{
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        id = m_nextTimer++;
        m_timers.emplace(Clock::now() + delay, std::make_pair(id, std::move(work)));
    }
    if (!onLoopThread()) {
        wake();
    }
    return id;
}

void IoLoop::cancel(uint64_t timer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
        if (it->second.first == timer) {
            // An unknown id, or one whose timer already ran, is ignored.
            m_timers.erase(it);
            return;
        }
    }
}

void IoLoop::wake()
{
    // Only the first wake since the loop drained the eventfd writes to it; later ones rely on that
    // pending wake.
    if (m_wakePending.exchange(true)) {
        return;
    }
    const uint64_t one = 1;
    while (::write(m_wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void IoLoop::waitForPass()
{
    std::promise<void> passed;
    auto done = passed.get_future();
    // The promise stays on this stack until set_value, because the wait below does not return
    // before it. Posted work still runs after stop, so the wait ends.
    post([&passed] { passed.set_value(); });
    done.wait();
}

int IoLoop::nextTimeoutMs()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Posted work is pending: epoll only polls, so that the work runs in this pass.
    if (!m_posted.empty()) {
        return 0;
    }
    if (m_timers.empty()) {
        return -1;
    }
    // Rounded up so the wait does not end just before the timer is due, e.g. 2.3 ms left gives 3.
    // Waits are capped at 60000 ms; a later timer is awaited again in the next pass.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_timers.begin()->first - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

void IoLoop::run()
{
    m_threadId.store(std::this_thread::get_id());
    blockSigpipe();
    epoll_event events[kEventsPerPass];
    GatherPolicy gatherPolicy(kGatherPause);
    bool gathering = false;
    while (!m_stop.load()) {
        if (gathering) {
            std::this_thread::sleep_for(kGatherPause);
        }
        // When gathering, the pause has already passed, so epoll only collects what became ready
        // during it.
        const int count = epoll_wait(m_epoll, events, kEventsPerPass, gathering ? 0 : nextTimeoutMs());
        const auto woken = Clock::now();
        int served = 0;
        for (int i = 0; i < count; ++i) {
            auto* registration = static_cast<Registration*>(events[i].data.ptr);
            if (registration == nullptr) {
                // Emptied before the flag drops: a wake that finds the flag still up has queued
                // its work already, and this pass runs it.
                uint64_t value = 0;
                while (::read(m_wake, &value, sizeof value) < 0 && errno == EINTR) {
                }
                m_wakePending.store(false);
            } else {
                // The next registration is most likely out of the cache: fetched while this one runs.
                if (i + 1 < count) {
                    __builtin_prefetch(events[i + 1].data.ptr);
                }
                dispatch(*registration, events[i].events);
                ++served;
            }
        }
        releaseRemoved();
        runDueTimers();
        runPosted();
        discardSigpipe();
        // Eventfd wake-ups are not counted as served, so a pass woken only by posts or timers
        // counts as idle.
        gathering = gatherPolicy.afterPass(woken, served);
    }
    // Work posted until the end still runs, so that nobody waits for it forever.
    runPosted();
    releaseRemoved();
}

void IoLoop::dispatch(Registration& registration, uint32_t events)
{
    // Removed earlier in this same pass: epoll already reported it, but its handler is no longer
    // called.
    if (registration.removed.load()) {
        return;
    }
    if (const auto handler = registration.handler.lock()) {
        handler->onReady(events);
    }
}

void IoLoop::releaseRemoved()
{
    std::vector<std::unique_ptr<Registration>> removed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_removed.empty()) {
            return;
        }
        // The registrations are destroyed when `removed` leaves scope, after the lock is released.
        removed.swap(m_removed);
    }
}

void IoLoop::runDueTimers()
{
    for (;;) {
        Work work;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Taken one at a time, with the lock released while each runs. A timer may therefore
            // add or cancel timers, and one it adds that is already due runs in this same call.
            if (m_timers.empty() || m_timers.begin()->first > Clock::now()) {
                return;
            }
            work = std::move(m_timers.begin()->second.second);
            m_timers.erase(m_timers.begin());
        }
        work();
    }
}

void IoLoop::runPosted()
{
    std::vector<Work> posted;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Swapped out first. Work posted while these run waits for the next pass, which
        // nextTimeoutMs then reaches without blocking.
        posted.swap(m_posted);
    }
    for (auto& work : posted) {
        work();
    }
}
