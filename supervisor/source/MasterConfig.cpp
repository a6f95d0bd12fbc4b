/*
 * Builds the supervisor's MasterConfig from a parsed config.ini tree and command-line overrides,
 * then validates it. ReadMasterConfig reads and checks the ports first, then reads the
 * load-control and performance settings and checks their limits. Any failed check logs a fatal
 * message, flushes the log and yields nullopt. A key missing from the tree keeps the field's
 * existing value. FormatSettingsBlock turns an accepted config into an aligned text block for the
 * start-up log, without the password.
 */
#include "supervisor/MasterConfig.h"

#include "platform/LogSetup.h"

#include <boost/log/trivial.hpp>

#include <algorithm>
#include <iomanip>
#include <sstream>

namespace NsSupervisor {

namespace {

constexpr int64_t kLowestHealthCheckInterval = 1000; // ms; workers report once a second

constexpr const char* kInConfigIni = "in config.ini";

// Always returns false, so range checks can chain with &&. The log is flushed because a fatal
// refusal ends start-up.
bool refuse(const std::string& key, const char* where, int64_t value, const std::string& allowed)
{
    BOOST_LOG_TRIVIAL(fatal) << "Bad value " << value << " for " << key << " " << where << ": " << allowed;
    FlushLog();
    return false;
}

// Both bounds are inclusive. For a port, 65535 passes and 65536 is refused.
bool checkRange(const std::string& key, int64_t value, int64_t lowest, int64_t highest,
                const char* where = kInConfigIni)
{
    if (value >= lowest && value <= highest) {
        return true;
    }
    return refuse(key, where, value, "allowed are " + std::to_string(lowest) + " to " + std::to_string(highest));
}

// Where a port came from: the command line's option wins over config.ini.
const char* portSource(uint32_t override, const char* option)
{
    return override != 0 ? option : kInConfigIni;
}

template <typename T>
void take(const ConfigTree& tree, const std::string& key, T& field)
{
    // The field's current value is the default used when the key is absent.
    field = GetConfigValue<T>(tree, key, field);
}

// The ports as the command line and [Global] give them; a 0 is handled by the caller.
void readPorts(const ConfigTree& tree, const CommandLineOverrides& overrides, MasterConfig& config)
{
    int64_t wsPort = overrides.wsPort;
    int64_t controlPort = overrides.controlPort;
    int64_t coreBasePort = wsPort + 1;
    if (tree.get_child_optional("Global")) {
        if (wsPort == 0) {
            if (const auto configured = ReadConfigValue<int32_t>(tree, "Global.wsport")) {
                wsPort = *configured;
                coreBasePort = wsPort + 1;
            }
        }
        if (controlPort == 0) {
            controlPort = ReadConfigValue<int32_t>(tree, "Global.httpport").value_or(0);
        }
        if (const auto configured = ReadConfigValue<int32_t>(tree, "Global.coreBasePort")) {
            coreBasePort = *configured;
        }
    }
    // Overrides are unsigned on the command line; anything beyond a port is refused below.
    config.nWSBasePort = static_cast<int32_t>(std::min<int64_t>(wsPort, INT32_MAX));
    config.nHealthCheckPort = static_cast<int32_t>(std::min<int64_t>(controlPort, INT32_MAX));
    config.nCoreBasePort = static_cast<int32_t>(std::min<int64_t>(coreBasePort, INT32_MAX));
}

bool checkPorts(const MasterConfig& config, const CommandLineOverrides& overrides)
{
    // Zero gets its own message before the range checks, because zero means the port was given
    // nowhere.
    if (config.nHealthCheckPort == 0 || config.nWSBasePort == 0) {
        BOOST_LOG_TRIVIAL(fatal) << "Http or WebSocket port can not be zero. http port=" << config.nHealthCheckPort
                                 << " and ws port=" << config.nWSBasePort;
        BOOST_LOG_TRIVIAL(fatal) << "Cannot start master at http port=" << config.nHealthCheckPort
                                 << " and ws port=" << config.nWSBasePort;
        FlushLog();
        return false;
    }
    return checkRange("[Global] httpport", config.nHealthCheckPort, 1, 65535,
                      portSource(overrides.controlPort, "given with -c on the command line")) &&
           checkRange("[Global] wsport", config.nWSBasePort, 1, 65535,
                      portSource(overrides.wsPort, "given with -p on the command line")) &&
           checkRange("[Global] coreBasePort", config.nCoreBasePort, 1, 65535);
}

// MinUnderloadedCores is bounded by MaxCoreCount, so MaxCoreCount must be checked before it. The
// && chain keeps that order. The health-check interval must be at least
// kLowestHealthCheckInterval.
bool checkLimits(const MasterConfig& config)
{
    return checkRange("[LoadControl] MaxConnections", config.nMaxConnections, 1, INT32_MAX) &&
           checkRange("[LoadControl] MaxCoreCount", config.nMaxCalvaneCores, 1, INT32_MAX) &&
           checkRange("[LoadControl] MinUnderloadedCores", config.nMinUnderloadedCores, 0, config.nMaxCalvaneCores) &&
           checkRange("[Performance] InternalHealthCheckInterval", config.healthCheckInterval,
                      kLowestHealthCheckInterval, INT32_MAX) &&
           checkRange("[Performance] WsDispatcherThreadCount", config.nWsAcceptorThreadCount, 1, UINT32_MAX);
}

} // namespace

std::optional<MasterConfig> ReadMasterConfig(const ConfigTree& tree, const CommandLineOverrides& overrides)
{
    MasterConfig config;
    readPorts(tree, overrides, config);
    config.bBypassMode = overrides.console;
    // Credentials are read only when an [authentication] section exists; otherwise they keep their
    // default values.
    if (tree.get_child_optional("authentication")) {
        take(tree, "authentication.username", config.szUserName);
        take(tree, "authentication.password", config.szPassword);
    }
    // Ports are checked before the remaining keys are read, so a bad port fails before anything
    // else is parsed.
    if (!checkPorts(config, overrides)) {
        return std::nullopt;
    }
    take(tree, "LoadControl.MaxConnections", config.nMaxConnections);
    take(tree, "LoadControl.LoadPercent", config.nLoadFactor);
    take(tree, "LoadControl.MinUnderloadedCores", config.nMinUnderloadedCores);
    take(tree, "LoadControl.MaxCoreCount", config.nMaxCalvaneCores);
    take(tree, "LoadControl.AllowRepublishingCores", config.bAllowRepublishingCores);
    take(tree, "LoadControl.AllowRepackagingCores", config.bAllowRepackagingCores);
    take(tree, "LoadControl.MaxFailedCoreLaunch", config.nMaxFailedCoreLaunch);
    take(tree, "LoadControl.TerminateZombieDuration", config.zombieTerminationTimeout);
    // These fields are read as int32_t or uint32_t explicitly, with their current value converted
    // as the default, rather than through take and the field's own type.
    config.healthCheckInterval = GetConfigValue<int32_t>(tree, "Performance.InternalHealthCheckInterval",
                                                         static_cast<int32_t>(config.healthCheckInterval));
    config.cooldownInterval =
        GetConfigValue<int32_t>(tree, "Performance.CooldownPeriod", static_cast<int32_t>(config.cooldownInterval));
    take(tree, "Performance.WsDispatcherThreadCount", config.nWsAcceptorThreadCount);
    config.httpTimeout =
        GetConfigValue<uint32_t>(tree, "Performance.HttpConnectionTimeout", static_cast<uint32_t>(config.httpTimeout));
    config.readynessTimeout = GetConfigValue<uint32_t>(tree, "Performance.ReadyAfterLaunchTimeout",
                                                       static_cast<uint32_t>(config.readynessTimeout));
    if (!checkLimits(config)) {
        return std::nullopt;
    }
    return config;
}

std::string FormatSettingsBlock(const MasterConfig& config)
{
    std::ostringstream block;
    // Each entry starts on a new line with its label right-aligned in a 30-character column.
    auto line = [&block](const char* label) -> std::ostream& { return block << '\n' << std::setw(30) << label; };
    block << "Starting Config";
    line("nHealthCheckPort = ") << static_cast<uint32_t>(config.nHealthCheckPort);
    line("nWSBasePort = ") << static_cast<uint32_t>(config.nWSBasePort);
    line("nCoreBasePort = ") << static_cast<uint32_t>(config.nCoreBasePort);
    line("bBypassMode = ") << (config.bBypassMode ? 1 : 0);
    // Only the user name is printed; szPassword is never written to the block.
    line("szUserName = ") << config.szUserName;
    line("nMaxConnections = ") << static_cast<uint32_t>(config.nMaxConnections);
    line("nLoadFactor = ") << static_cast<uint32_t>(config.nLoadFactor);
    line("nMinUnderloadedCores = ") << static_cast<uint32_t>(config.nMinUnderloadedCores);
    line("nMaxCalvaneCores = ") << static_cast<uint32_t>(config.nMaxCalvaneCores);
    line("bAllowRepublishingCores = ") << (config.bAllowRepublishingCores ? 1 : 0);
    line("bAllowRepackagingCores = ") << (config.bAllowRepackagingCores ? 1 : 0);
    line("nMaxFailedCoreLaunch = ") << config.nMaxFailedCoreLaunch;
    line("healthCheckInterval = ") << config.healthCheckInterval << " msec";
    line("cooldownInterval = ") << config.cooldownInterval << " msec";
    line("httpTimeout = ") << config.httpTimeout << " msec";
    line("readynessTimeout = ") << config.readynessTimeout << " msec";
    line("zombieTerminationTimeout = ") << static_cast<int32_t>(config.zombieTerminationTimeout) << " minutes";
    line("nWsAcceptorThreadCount = ") << config.nWsAcceptorThreadCount;
    return block.str();
}

} // namespace NsSupervisor
