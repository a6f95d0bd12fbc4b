#pragma once
// Process descriptors (pidfd): open, wait on, signal.

#include <sys/types.h>
#include <sys/wait.h>

#include <cstdint>

// A close-on-exec descriptor for the process, or -1.
int OpenProcessDescriptor(uint32_t processId);

// waitid on the process of `descriptor`; 0 on success (info.si_pid is 0 while it runs).
int WaitProcessDescriptor(int descriptor, siginfo_t& info, int options);

bool SignalProcessDescriptor(int descriptor, int signal);
