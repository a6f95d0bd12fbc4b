#include "platform/Waitable.h"

#include "PollWait.h"

bool WaitForAny(const std::vector<std::shared_ptr<IWaitable>>& waitables, uint32_t& index)
{
    std::vector<IWaitable*> present;
    std::vector<pollfd> descriptors;
    for (const auto& waitable : waitables) {
        if (waitable) {
            present.push_back(waitable.get());
            descriptors.push_back({waitable->GetHandle(), POLLIN, 0});
        }
    }
    if (present.empty()) {
        return false;
    }
    for (const auto& descriptor : descriptors) {
        if (descriptor.fd < 0) {
            return false;
        }
    }
    for (;;) {
        if (PollReadable(descriptors, kWaitInfinite) < 0) {
            return false;
        }
        for (size_t i = 0; i < descriptors.size(); ++i) {
            if (descriptors[i].revents & (POLLERR | POLLNVAL)) {
                return false;
            }
            // A zero wait takes the signal (an auto-reset event resets); another waiter may
            // have taken it first, and then the wait goes on.
            if ((descriptors[i].revents & (POLLIN | POLLHUP)) && present[i]->Wait(0)) {
                index = static_cast<uint32_t>(i);
                return true;
            }
        }
    }
}
