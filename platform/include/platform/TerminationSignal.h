#pragma once
// How one program asks another to stop: the asking side sends SIGTERM to the process
// (CWinProcess::SendTerminationRequest); the receiving side turns SIGTERM and SIGINT into a
// set of its termination event, on which its watch thread waits.

#include "platform/WinEvent.h"

#include <memory>

// From now on SIGTERM and SIGINT set `event`, which stays alive for the rest of the process.
bool RouteTerminationSignals(const std::shared_ptr<CWinEvent>& event);
