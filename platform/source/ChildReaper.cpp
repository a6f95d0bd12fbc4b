/*
 * Reaps the children handed over by process descriptor, on one detached background thread. Adopt
 * stores a descriptor under the mutex and bumps an eventfd, so the thread's poll returns and
 * rebuilds its list from the eventfd plus every held descriptor. After each wake-up the thread
 * drains the eventfd and checks every child without blocking. It drops the ended ones, which
 * closes their descriptors.
 */
#include "ChildReaper.h"

#include "PollWait.h"
#include "ProcessDescriptor.h"

#include "platform/Waitable.h"

#include <sys/eventfd.h>

#include <mutex>
#include <thread>
#include <vector>

namespace {

class ChildReaper {
public:
    ChildReaper() : m_wakeUp(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        // The thread captures this, which stays valid because the only instance, made in
        // ReapChildLater, is never deleted.
        std::thread([this] { Run(); }).detach();
    }

    void Adopt(UniqueFd pidfd)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_children.push_back(std::move(pidfd));
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wakeUp.Get(), &one, sizeof one);
    }

private:
    void Run()
    {
        for (;;) {
            std::vector<pollfd> descriptors{{m_wakeUp.Get(), POLLIN, 0}};
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                for (const auto& child : m_children) {
                    descriptors.push_back({child.Get(), POLLIN, 0});
                }
            }
            // A failed poll just rebuilds the list and polls again.
            if (PollReadable(descriptors, kWaitInfinite) < 0) {
                continue;
            }
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t drained = ::read(m_wakeUp.Get(), &count, sizeof count);
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto it = m_children.begin(); it != m_children.end();) {
                siginfo_t info{};
                // A child that reported its end (si_pid set) is removed, and so is one whose wait
                // gives a nonzero result, so that it is not polled again.
                const bool ended = WaitProcessDescriptor(it->Get(), info, WEXITED | WNOHANG) != 0 || info.si_pid != 0;
                it = ended ? m_children.erase(it) : std::next(it);
            }
        }
    }

    UniqueFd m_wakeUp;
    std::mutex m_mutex;
    std::vector<UniqueFd> m_children;
};

} // namespace

void ReapChildLater(UniqueFd pidfd)
{
    // Lives, with its thread, until the process ends.
    static ChildReaper* const reaper = new ChildReaper();
    reaper->Adopt(std::move(pidfd));
}
