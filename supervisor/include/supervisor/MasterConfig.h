#pragma once
// The supervisor's settings: config.ini with the command-line overrides, checked once at start.

#include "platform/Config.h"

#include <cstdint>
#include <optional>
#include <string>

namespace NsSupervisor {

struct MasterConfig {
    int32_t nHealthCheckPort = 0;
    int32_t nWSBasePort = 0;
    int32_t nCoreBasePort = 0;
    bool bBypassMode = false;
    std::string szUserName;
    std::string szPassword;
    int32_t nMaxConnections = 50;
    int32_t nLoadFactor = 80;
    int32_t nMinUnderloadedCores = 2;
    int32_t nMaxCalvaneCores = 20;
    bool bAllowRepublishingCores = false;
    bool bAllowRepackagingCores = false;
    uint32_t nMaxFailedCoreLaunch = 3;
    int64_t healthCheckInterval = 2000; // ms
    int64_t cooldownInterval = 10000;   // ms
    int64_t httpTimeout = 1000;         // ms, a worker's acknowledgement on its pipe
    int64_t readynessTimeout = 1000;    // ms
    uint32_t zombieTerminationTimeout = 120; // minutes
    uint32_t nWsAcceptorThreadCount = 5;
};

// What the command line may override (bypass mode only).
struct CommandLineOverrides {
    uint32_t wsPort = 0;
    uint32_t controlPort = 0;
    bool console = false;
};

// Fills the settings from the tree and the overrides. A value that does not convert ends the
// program (fatal line naming the key, exit code 1). A value out of range gives an empty
// result after a fatal line naming the key; so do the ports when one of them is 0.
std::optional<MasterConfig> ReadMasterConfig(const ConfigTree& tree, const CommandLineOverrides& overrides);

// "Starting Config" and one line per setting, labels right-aligned; never the password.
std::string FormatSettingsBlock(const MasterConfig& config);

} // namespace NsSupervisor
