#pragma once
// The supervisor program: its command line and the run of the pool in either mode.

#include "supervisor/MasterConfig.h"

#include <string>

namespace NsSupervisor {

// Parses the options and runs what they ask for; the program's exit code.
int SupervisorMain(int argc, const char* const argv[]);

// Reads config.ini, sets up the log, runs the pool until it stops. `service`: reports to
// the service manager. The exit code: 0 after a requested stop, 1 when it could not start
// or stopped itself on a failure.
int ServiceWorkerMain(const CommandLineOverrides& overrides, bool service);

} // namespace NsSupervisor
