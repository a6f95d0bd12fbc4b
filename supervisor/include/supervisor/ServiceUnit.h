#pragma once
// The supervisor as a systemd service: the unit file "vrmx.service" that -i writes and -u
// removes, and the readiness and stopping reports to the service manager.

#include <string>

namespace NsSupervisor {

inline constexpr const char* kServiceUnitName = "vrmx.service";
inline constexpr const char* kServiceDescription = "Bridge for Orvenna RTMP and WebSockets";

// The folder units are installed into: $CALVANE_UNIT_DIR when set, else the system's.
std::string ServiceUnitFolder();

// The unit's text for the program at `programPath` (absolute).
std::string BuildServiceUnit(const std::string& programPath);

// Write or remove the unit (then reload systemd when it runs); false, after a fatal log
// line, when that failed.
bool InstallService(const std::string& programPath);
bool UninstallService();

// Run by a service manager: it gave a notification socket.
bool HasServiceManager();
void NotifyServiceReady();
void NotifyServiceStopping();

} // namespace NsSupervisor
