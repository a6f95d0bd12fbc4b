/*
 * Implements events on eventfd counters. Set adds 1, and Wait reads the counter, which resets it
 * to zero, so several Sets before one Wait wake it only once. Named events are shared only inside
 * this process, through a map of weak references.
 */
#include "platform/WinEvent.h"

#include "PollWait.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <map>
#include <mutex>

namespace {

std::shared_ptr<UniqueFd> newEventDescriptor()
{
    // Starts at zero (unsignalled) and is non-blocking, so Wait's read fails at once instead of
    // blocking when the event is not set.
    return std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

// The events of this process by name; an entry lives while one of its events does.
std::shared_ptr<UniqueFd> namedEventDescriptor(const std::string& name)
{
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<UniqueFd>> events;
    std::lock_guard<std::mutex> lock(mutex);
    // Expired entries are swept on each lookup, so the map keeps no names whose events are all
    // gone.
    for (auto it = events.begin(); it != events.end();) {
        it = it->second.expired() ? events.erase(it) : std::next(it);
    }
    auto& entry = events[name];
    auto descriptor = entry.lock();
    if (!descriptor) {
        descriptor = newEventDescriptor();
        entry = descriptor;
    }
    return descriptor;
}

} // namespace

CWinEvent::CWinEvent(const std::string& name)
    : m_event(name.empty() ? newEventDescriptor() : namedEventDescriptor(name))
{
}

bool CWinEvent::IsValid() const
{
    return m_event->IsValid();
}

int CWinEvent::GetHandle() const
{
    return m_event->Get();
}

bool CWinEvent::Wait(uint32_t milliseconds)
{
    if (!IsValid()) {
        return false;
    }
    const WaitDeadline deadline(milliseconds);
    for (;;) {
        uint64_t count = 0;
        // A failed read means either another waiter took the signal or none was set. Poll then
        // waits for the remaining time, and the loop tries the read again.
        if (::read(m_event->Get(), &count, sizeof count) == sizeof count) {
            return true; // reading resets the event
        }
        std::vector<pollfd> descriptor{{m_event->Get(), POLLIN, 0}};
        // A timeout or a poll error ends the wait with false.
        if (PollReadable(descriptor, deadline.Remaining()) <= 0) {
            return false;
        }
    }
}

bool CWinEvent::Set()
{
    const uint64_t one = 1;
    return IsValid() && ::write(m_event->Get(), &one, sizeof one) == sizeof one;
}

std::shared_ptr<IEvent> CreateWinEvent(const std::string& name)
{
    return MakeSharedWinEvent(name);
}

std::shared_ptr<CWinEvent> MakeSharedWinEvent(const std::string& name)
{
    return std::make_shared<CWinEvent>(name);
}
