/*
 * Parses the command line and then prints help, installs or uninstalls the service unit, or runs
 * the supervisor. Running needs either --bypass, which also honours the port and logging options,
 * or a service manager's notify socket. ServiceWorkerMain sets up the signal watch first, reads
 * config.ini, and starts logging before it reports any config error. It then builds the manager
 * and runs it until a stop. Stops reach the manager through StopRouter, which remembers a signal
 * that arrives before the manager exists and is detached before the manager is destroyed.
 */
#include "supervisor/SupervisorMain.h"

#include "supervisor/CalvaneManager.h"
#include "supervisor/ControlAccess.h"
#include "supervisor/LogCleanup.h"
#include "supervisor/ServiceUnit.h"

#include "platform/Config.h"
#include "platform/Folders.h"
#include "platform/LogFlushTask.h"
#include "platform/LogSetup.h"
#include "platform/StartupInfo.h"
#include "platform/TerminationSignal.h"
#include "platform/WinEvent.h"

#include <boost/log/trivial.hpp>
#include <boost/program_options.hpp>
#include <boost/property_tree/ini_parser.hpp>

#include <signal.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace NsSupervisor {

namespace po = boost::program_options;

namespace {

// Carries a stop asked for by a signal to the manager, also one that comes before the
// manager exists (it then stops at once).
class StopRouter {
public:
    // A stop already requested is passed on at once, so a signal during start-up still stops the
    // manager right after it is attached. Passing nullptr detaches the manager.
    void Attach(CCalvaneManager* manager)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_manager = manager;
        if (m_manager != nullptr && m_requested) {
            m_manager->RequestStop();
        }
    }
    void Stop()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Recorded even while no manager is attached, so that Attach can replay it.
        m_requested = true;
        if (m_manager != nullptr) {
            m_manager->RequestStop();
        }
    }
    bool IsRequested()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requested;
    }

private:
    std::mutex m_mutex;
    CCalvaneManager* m_manager = nullptr;
    bool m_requested = false;
};

// Turns SIGTERM and SIGINT into the orderly stop for as long as it lives.
class SignalWatch {
public:
    SignalWatch(StopRouter& router, bool service)
        : m_signalled(MakeSharedWinEvent("")), m_done(MakeSharedWinEvent(""))
    {
        RouteTerminationSignals(m_signalled);
        m_thread = std::thread([this, &router, service] {
            uint32_t index = 0;
            // Index 0 is the signal; index 1 is m_done from the destructor, which ends the thread
            // without a stop. The thread acts on one signal at most.
            if (WaitForAny({m_signalled, m_done}, index) && index == 0) {
                BOOST_LOG_TRIVIAL(info) << "Received Service Stop command";
                if (service) {
                    NotifyServiceStopping();
                }
                router.Stop();
            }
        });
    }
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;
    ~SignalWatch()
    {
        // Setting m_done releases the wait when no signal came, so join cannot hang.
        m_done->Set();
        m_thread.join();
    }

private:
    std::shared_ptr<CWinEvent> m_signalled;
    std::shared_ptr<CWinEvent> m_done;
    std::thread m_thread;
};

// The hourly clean-up when [Logging] maxLogLifeDays asks for one.
void startLogCleanup(const ConfigTree& tree, const LogConfig& logConfig, std::optional<CLogCleanup>& cleanup)
{
    if (tree.get_child_optional("Logging")) {
        // Computed in 64 bits. Example: 7 days gives 168 hours. Zero, a negative count, or a day
        // count whose hours exceed INT32_MAX starts no clean-up.
        const int64_t limitHours = int64_t{GetConfigValue<int32_t>(tree, "Logging.maxLogLifeDays", 0)} * 24;
        if (limitHours > 0 && limitHours <= INT32_MAX && !logConfig.logFolder.empty()) {
            cleanup.emplace(logConfig.logFolder, static_cast<int32_t>(limitHours));
        }
    }
}

// The running program's absolute path, for the service unit.
std::string programPath()
{
    std::error_code error;
    // /proc/self/exe links to the running binary. On error the result is empty, which
    // InstallService refuses.
    const std::string path = std::filesystem::read_symlink("/proc/self/exe", error).string();
    return error ? std::string() : path;
}

// config.ini beside the program; a text saying why it could not be read, else empty.
std::string readConfigIni(ConfigTree& tree)
{
    const std::string folder = GetModuleFolder();
    if (folder.empty()) {
        return "Cannot tell the program's folder, so config.ini cannot be read";
    }
    const std::string path = folder + "config.ini";
    // A missing or malformed file lands in the catch. The error comes back as text because logging
    // is not set up yet, and the caller logs it once it is.
    try {
        boost::property_tree::ini_parser::read_ini(path, tree);
    } catch (const boost::property_tree::ini_parser_error& error) {
        return "Cannot read " + path + ": " + error.message() + " at line " + std::to_string(error.line());
    }
    return {};
}

} // namespace

int ServiceWorkerMain(const CommandLineOverrides& overrides, bool service)
{
    // router is declared before signals, so the signal thread is joined before router is
    // destroyed. manager, declared later, is destroyed first, after it has been detached at the
    // end.
    StopRouter router;
    SignalWatch signals(router, service);
    ConfigTree tree;
    const std::string configError = readConfigIni(tree);
    // Logging is set up from whatever was read, even after a failed read, so the config error
    // below reaches the log.
    const LogConfig logConfig = ReadLoggingConfig(tree);
    SetUpLogging("MasterLog_", logConfig, overrides.console);
    const LogFlushTask flushTask;
    if (!configError.empty()) {
        BOOST_LOG_TRIVIAL(fatal) << configError;
        FlushLog();
        return 1;
    }
    const std::optional<MasterConfig> config = ReadMasterConfig(tree, overrides);
    if (!config) {
        return 1;
    }
    LogStartupInfo();
    std::optional<CLogCleanup> cleanup;
    startLogCleanup(tree, logConfig, cleanup);
    BOOST_LOG_TRIVIAL(info) << FormatSettingsBlock(*config);

    if (HasHalfControlCredentials(*config)) {
        BOOST_LOG_TRIVIAL(warning) << "Only one of the [authentication] username and password is configured: every "
                                      "control request that needs them is refused";
    } else if (!HasControlCredentials(*config)) {
        BOOST_LOG_TRIVIAL(warning) << "No [authentication] username and password are configured: every control "
                                      "request that needs them is refused";
    }
    CCalvaneManager manager(*config, GetModuleFolder());
    if (!manager.IsInitialized()) {
        BOOST_LOG_TRIVIAL(fatal) << "Could not start http server at port=" << config->nHealthCheckPort
                                 << ". Stopping the server";
        FlushLog();
        return 1;
    }
    // The manager is attached only once it is initialised; a stop asked for earlier is replayed by
    // Attach.
    router.Attach(&manager);
    // The callback passed to Run logs the browser WebSocket address and, under systemd, sends the
    // READY=1 that Type=notify waits for.
    const int result = manager.Run([&config, service] {
        BOOST_LOG_TRIVIAL(info) << "Browsers connect to ws://localhost:" << config->nWSBasePort << "/";
        FlushLog();
        if (service) {
            NotifyServiceReady();
        }
    });
    if (service) {
        NotifyServiceStopping();
    }
    // Detached before manager leaves scope, so a late signal cannot reach a destroyed manager.
    router.Attach(nullptr);
    FlushLog();
    return result;
}

int SupervisorMain(int argc, const char* const argv[])
{
    ::signal(SIGPIPE, SIG_IGN);
    po::options_description options("Options", 80, 40);
    options.add_options()("help,h", "Print detailed help")("install,i", "install the service")(
        "uninstall,u", "un-install the service")("bypass,b", "bypass the service mode, run as is")(
        "logging,l", "log to file even in case of bypass mode")(
        "ctrlport,c", po::value<uint32_t>(), "the control port for healthcheck and other services")(
        "wsport,p", po::value<uint32_t>(), "override the port specified in the config file");
    po::variables_map values;
    try {
        po::store(po::parse_command_line(argc, argv, options), values);
        po::notify(values);
    } catch (const std::exception& failure) {
        std::ostringstream description;
        description << failure.what() << '\n' << options << '\n';
        BOOST_LOG_TRIVIAL(fatal) << description.str();
        FlushLog();
        return -1;
    }
    // The checks run in this order, so help wins over install, install wins over uninstall, and
    // any of them wins over bypass.
    if (values.count("help") != 0) {
        std::cout << options << std::endl;
        return 0;
    }
    if (values.count("install") != 0) {
        return InstallService(programPath()) ? 0 : 1;
    }
    if (values.count("uninstall") != 0) {
        return UninstallService() ? 0 : 1;
    }
    if (values.count("bypass") != 0) {
        CommandLineOverrides overrides;
        // console is true unless --logging is given, which matches that option's help text.
        overrides.console = values.count("logging") == 0;
        // Port overrides are read only in bypass mode; the service path runs with none.
        if (values.count("wsport") != 0) {
            overrides.wsPort = values["wsport"].as<uint32_t>();
        }
        if (values.count("ctrlport") != 0) {
            overrides.controlPort = values["ctrlport"].as<uint32_t>();
        }
        return ServiceWorkerMain(overrides, false);
    }
    if (!HasServiceManager()) {
        return 1; // not started by a service manager: nothing to serve
    }
    return ServiceWorkerMain(CommandLineOverrides{}, true);
}

} // namespace NsSupervisor
