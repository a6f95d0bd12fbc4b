/*
 * Installs and removes the systemd unit file that starts this program, and sends readiness and
 * stopping notices to systemd. The unit folder is CALVANE_UNIT_DIR when that is set and non-empty,
 * else /etc/systemd/system. InstallService writes the unit text to a .new file, sets mode 0644 and
 * renames it into place, so the unit name never shows a half-written file. Install and uninstall
 * then ask a running systemd to reload. Every failure goes through fail, which logs, flushes and
 * returns false.
 */
#include "supervisor/ServiceUnit.h"

#include "platform/LogSetup.h"
#include "platform/WinProcess.h"

#include <boost/log/trivial.hpp>
#include <systemd/sd-daemon.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace NsSupervisor {

namespace {

constexpr const char* kSystemUnitFolder = "/etc/systemd/system";
constexpr uint32_t kReloadWaitMs = 60000;
// Above the longest orderly stop: one health check (twice the check interval) and one
// transfer still running.
constexpr int kStopTimeoutSeconds = 120;

std::string unitPath()
{
    return ServiceUnitFolder() + "/" + kServiceUnitName;
}

// systemd's quoting inside ExecStart: backslash and quote escaped, specifiers and variables
// doubled.
std::string quoteForExecStart(const std::string& path)
{
    // Example: /opt/a%b becomes "/opt/a%%b", and /x"y becomes "/x\"y".
    std::string quoted = "\"";
    for (const char c : path) {
        if (c == '\\' || c == '"') {
            quoted += '\\';
        } else if (c == '%' || c == '$') {
            quoted += c;
        }
        quoted += c;
    }
    return quoted + "\"";
}

bool fail(const std::string& what, int error)
{
    BOOST_LOG_TRIVIAL(fatal) << what << error << " (" << std::strerror(error) << ")";
    FlushLog();
    return false;
}

// Lets a running systemd see the change; nothing to do without one.
void reloadSystemd()
{
    struct stat status {};
    // The presence of /run/systemd/system is the test for systemd being the running init.
    if (::stat("/run/systemd/system", &status) != 0) {
        return;
    }
    // Runs the first executable systemctl found, and runs it once. Whether that run succeeds or
    // fails, the second folder is not tried; if neither folder has one, nothing is done.
    for (const char* folder : {"/usr/bin/", "/bin/"}) {
        const std::string systemctl = std::string(folder) + "systemctl";
        if (::access(systemctl.c_str(), X_OK) != 0) {
            continue;
        }
        auto process = CreateWinProcess();
        uint32_t error = 0;
        if (!process->Create(systemctl, {"daemon-reload"}, &error)) {
            BOOST_LOG_TRIVIAL(warning) << "Could not run systemctl daemon-reload: " << std::strerror(static_cast<int>(error));
            return;
        }
        uint32_t code = 0;
        // Waits up to 60 seconds. A timeout, an unreadable exit code or a non-zero code only logs
        // a warning.
        if (!process->Wait(kReloadWaitMs) || !process->GetExitCode(code) || code != 0) {
            BOOST_LOG_TRIVIAL(warning) << "systemctl daemon-reload did not succeed";
        }
        return;
    }
}

} // namespace

std::string ServiceUnitFolder()
{
    const char* folder = std::getenv("CALVANE_UNIT_DIR");
    return folder != nullptr && *folder != '\0' ? folder : kSystemUnitFolder;
}

std::string BuildServiceUnit(const std::string& programPath)
{
    // Type=notify makes systemd wait for NotifyServiceReady before it counts the start as done.
    // KillMode=process stops only the main process, so its children keep running.
    return std::string("[Unit]\n") + "Description=" + kServiceDescription + "\n\n" + "[Service]\n" + "Type=notify\n" +
           "ExecStart=" + quoteForExecStart(programPath) + "\n" + "KillMode=process\n" + "NoNewPrivileges=yes\n" +
           "TimeoutStopSec=" + std::to_string(kStopTimeoutSeconds) + "\n";
}

bool InstallService(const std::string& programPath)
{
    // Only an absolute path is accepted. An empty one, which programPath in SupervisorMain returns
    // on failure, is reported as ENOENT.
    if (programPath.empty() || programPath.front() != '/') {
        return fail("Failed to get path to self binary ", ENOENT);
    }
    const std::string path = unitPath();
    const std::string temporary = path + ".new";
    struct stat status {};
    // lstat also sees a dangling symlink, so any existing entry under the unit name stops the
    // install instead of being replaced.
    if (::lstat(path.c_str(), &status) == 0) {
        return fail("Failed to Create service ", EEXIST);
    }
    {
        std::ofstream unit(temporary, std::ios::trunc);
        unit << BuildServiceUnit(programPath);
        unit.close();
        if (!unit) {
            // A stream failure need not set errno, so EIO is reported when errno is 0.
            const int error = errno != 0 ? errno : EIO;
            std::remove(temporary.c_str());
            return fail("Failed to Create service ", error);
        }
    }
    if (::chmod(temporary.c_str(), 0644) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        std::remove(temporary.c_str());
        return fail("Failed to Create service ", error);
    }
    BOOST_LOG_TRIVIAL(info) << "Service created successfully";
    // The log is flushed before the reload, which may wait up to 60 seconds.
    FlushLog();
    reloadSystemd();
    return true;
}

bool UninstallService()
{
    if (::unlink(unitPath().c_str()) != 0) {
        // A missing unit (ENOENT) gets the open message; any other error gets the delete message.
        return fail(errno == ENOENT ? "Failed to Open Service " : "Failed to Delete Service ", errno);
    }
    BOOST_LOG_TRIVIAL(info) << "Service deleted successfully";
    FlushLog();
    reloadSystemd();
    return true;
}

bool HasServiceManager()
{
    const char* socket = std::getenv("NOTIFY_SOCKET");
    // systemd sets NOTIFY_SOCKET for a Type=notify service; an empty value counts as absent.
    return socket != nullptr && *socket != '\0';
}

void NotifyServiceReady()
{
    // The 0 leaves NOTIFY_SOCKET set, so the later STOPPING=1 can still reach systemd.
    sd_notify(0, "READY=1");
}

void NotifyServiceStopping()
{
    sd_notify(0, "STOPPING=1");
}

} // namespace NsSupervisor
