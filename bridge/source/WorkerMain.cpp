// CalvaneCore: the worker program. Started by the supervisor with its command-pipe end at
// descriptor 3; stops on SIGTERM/SIGINT (the termination event) or when the supervisor ends.

#include "SdkLogAdapter.h"
#include "WorkerLogLevel.h"
#include "WorkerOptions.h"

#include "bridge/CalvaneServer.h"
#include "bridge/CoreSettings.h"

#include "platform/Config.h"
#include "platform/LogFlushTask.h"
#include "platform/LogSetup.h"
#include "platform/StartupInfo.h"
#include "platform/TerminationSignal.h"
#include "platform/WinEvent.h"
#include "platform/WinProcess.h"

#include <boost/log/trivial.hpp>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

using namespace NsBridge;

namespace {

// Both the main thread and the watch thread use g_server, so every access goes through
// g_serverMutex.
std::mutex g_serverMutex;
std::shared_ptr<CCalvaneServer> g_server;
std::atomic<bool> g_stopRequested{false};

std::shared_ptr<CCalvaneServer> currentServer()
{
    std::lock_guard<std::mutex> lock(g_serverMutex);
    return g_server;
}

void setServer(std::shared_ptr<CCalvaneServer> server)
{
    std::lock_guard<std::mutex> lock(g_serverMutex);
    g_server = std::move(server);
}

// Waits for the termination event (index 0) or the supervisor's exit (index 1), then flushes the
// log and stops the server if one has been published.
void masterWatchThread(const std::shared_ptr<CWinEvent>& terminationEvent, uint32_t masterPid)
{
    std::shared_ptr<CWinProcess> master = masterPid != 0 ? OpenParentProcess(masterPid) : nullptr;
    uint32_t index = 0;
    if (master && !master->IsValid()) {
        index = 1; // a supervisor that cannot be watched counts as gone
    } else if (!WaitForAny({terminationEvent, master}, index)) {
        // If the wait itself fails, the thread returns without stopping anything.
        return;
    }
    if (index == 0) {
        BOOST_LOG_TRIVIAL(info) << "Master is going down and has requested shutdown";
    } else {
        BOOST_LOG_TRIVIAL(info) << "Master has gone down unexpectedly, Quitting!!!";
    }
    FlushLog();
    // The flag is set before the server is read. This covers the moment when serve has created the
    // server but not yet published it: either this thread sees the server, or serve sees the flag
    // at its check below.
    g_stopRequested.store(true);
    if (auto server = currentServer()) {
        server->stop();
    }
}

std::string programPath()
{
    std::error_code error;
    // On error the path is empty, and main then skips the config file.
    return std::filesystem::read_symlink("/proc/self/exe", error).string();
}

// Runs the server on this thread until it stops; the exit code.
int serve(const WorkerOptions& options, const CoreSettings& settings, const std::shared_ptr<CWinEvent>& event)
{
    auto server = makeCalvaneServer(options.coreId, options.port, settings);
    setServer(server);
    if (g_stopRequested.load()) {
        server->stop();
    }
    try {
        // start blocks while the server runs. A false result sets the termination event, which
        // wakes the watch thread so that main's join can finish.
        if (!server->start()) {
            BOOST_LOG_TRIVIAL(error)
                << "Something went wrong. Closing all connections and sending myself the term signal";
            server->closeAllClients();
            event->Set();
        }
    } catch (const std::exception& failure) {
        BOOST_LOG_TRIVIAL(fatal) << "Could not serve WebSockets on port " << options.port << ": " << failure.what();
        // The flag and the event let the watch thread end, so the join in main does not wait
        // forever.
        g_stopRequested.store(true);
        event->Set();
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    int exitCode = 0;
    const auto options = ParseWorkerOptions(argc, argv, exitCode);
    if (!options) {
        return exitCode;
    }
    ::signal(SIGPIPE, SIG_IGN);
    // The event is named by the core id, and SIGTERM and SIGINT are routed to it.
    auto terminationEvent = MakeSharedWinEvent(options->coreId);
    RouteTerminationSignals(terminationEvent);
    // The watcher starts before logging is set up, so a supervisor that is already gone is noticed
    // at once.
    std::thread watch(masterWatchThread, terminationEvent, options->masterPid);

    ConfigTree config;
    const std::string path = programPath();
    if (!path.empty()) {
        LoadConfigIni(path, config);
    }
    const LogConfig logConfig = ReadLoggingConfig(config);
    SetUpLogging("CalvaneCoreLog_", logConfig, options->bypass);
    InstallSdkLogAdapter();
    SetWorkerLogLevel(logConfig.logLevel);
    LogStartupInfo();
    BOOST_LOG_TRIVIAL(info) << "Starting Calvane core PID=" << ::getpid() << " WS Port=" << options->port;

    // The lambda scopes LogFlushTask and the settings, so they are destroyed before the server is
    // released below.
    exitCode = [&] {
        const LogFlushTask flushTask;
        const CoreSettings settings = ReadCoreSettings(config);
        if (settings.RtmpFilterString.empty()) {
            BOOST_LOG_TRIVIAL(warning) << "[AccessControl] RtmpFilterString is empty: browsers can make this worker "
                                          "connect to any address";
        }
        const int served = serve(*options, settings, terminationEvent);
        // Joined only after serve returns; the watch thread ends once the termination event is set
        // or the supervisor exits.
        watch.join();
        FlushLog();
        return served;
    }();
    // The server is released before the SDK logger is detached, and the log is flushed a last
    // time.
    setServer(nullptr);
    NsCommon::setLogger(std::shared_ptr<NsCommon::ILogger>());
    FlushLog();
    return exitCode;
}
