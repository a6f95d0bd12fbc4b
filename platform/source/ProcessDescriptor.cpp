#include "ProcessDescriptor.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The waitid id type of a process descriptor (P_PIDFD of the kernel headers).
constexpr idtype_t kProcessDescriptorIdType = static_cast<idtype_t>(3);

} // namespace

int OpenProcessDescriptor(uint32_t processId)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(processId), 0u));
}

int WaitProcessDescriptor(int descriptor, siginfo_t& info, int options)
{
    info = siginfo_t{};
    return ::waitid(kProcessDescriptorIdType, static_cast<id_t>(descriptor), &info, options);
}

bool SignalProcessDescriptor(int descriptor, int signal)
{
    return ::syscall(SYS_pidfd_send_signal, descriptor, signal, nullptr, 0u) == 0;
}
