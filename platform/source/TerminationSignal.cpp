/*
 * Turns SIGTERM and SIGINT into a set of an eventfd-backed event. The handler adds 1 to the
 * event's counter, which wakes a thread waiting on that event.
 */
#include "platform/TerminationSignal.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace {

std::atomic<int> g_eventDescriptor{-1};

// Uses only an atomic load and write, both usable in a signal handler, and restores errno so the
// interrupted code sees its own value.
extern "C" void setTerminationEvent(int)
{
    const int savedErrno = errno;
    const uint64_t one = 1;
    const int descriptor = g_eventDescriptor.load();
    if (descriptor >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(descriptor, &one, sizeof one);
    }
    errno = savedErrno;
}

} // namespace

bool RouteTerminationSignals(const std::shared_ptr<CWinEvent>& event)
{
    if (!event || !event->IsValid()) {
        return false;
    }
    // Keeps the latest event, and so its descriptor, alive for as long as the handler may write to
    // it.
    static std::shared_ptr<CWinEvent> keptAlive;
    g_eventDescriptor.store(event->GetHandle()); // before the previous event may go
    keptAlive = event;
    struct sigaction action {};
    action.sa_handler = setTerminationEvent;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls that the signal interrupts resume instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
}
