// The supervisor as a process with stub workers: hand-over, balancing, capacity, dead,
// stalled and faulty workers, failed launches and the orderly stop.

#include "ReadmeText.h"
#include "SupervisorRun.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

namespace fs = std::filesystem;
using namespace NsTest;

namespace {

// Path of the worker program given at build time; each run hard-links it into its own folder as
// the worker, and only the failed-launch case passes an empty path instead.
const std::string kStub = CORE_PROGRAM_PATH;

// Fast passes and, by default, generous readiness for sanitizer builds.
std::string settings(const std::string& loadControl, int readyTimeoutMs = 10000, int ackTimeoutMs = 2000)
{
    // Example: settings("MaxCoreCount=2") gives
    // "[LoadControl]\nMaxCoreCount=2\n[Performance]\nInternalHealthCheckInterval=1000\nReadyAfterLaunchTimeout=10000\nHttpConnectionTimeout=2000\n",
    // and Start puts the [Global] port lines before it; the tests count health passes by "Current
    // load=" lines at this 1000 ms pace.
    return "[LoadControl]\n" + loadControl + "\n[Performance]\nInternalHealthCheckInterval=1000\n" +
           "ReadyAfterLaunchTimeout=" + std::to_string(readyTimeoutMs) + "\nHttpConnectionTimeout=" +
           std::to_string(ackTimeoutMs) + "\n";
}

uint32_t toPid(const std::string& line)
{
    // Turns a client's first line into a pid: an empty line, "timeout" or any text with a
    // non-digit gives 0, so a refused client compares as 0, while "4711" gives 4711.
    return line.empty() || line.find_first_not_of("0123456789") != std::string::npos
               ? 0
               : static_cast<uint32_t>(std::stoul(line));
}

// After the run: no child left unreaped while it ran, nothing left in /dev/shm.
void expectCleanEnd(SupervisorRun& run, const std::vector<uint32_t>& workers)
{
    // The process has already ended here, so a WaitForLog with timeout 0 amounts to a single look
    // at the log; the workers then get up to 10 s each to disappear.
    EXPECT_EQ(run.WaitForExit(), 0);
    EXPECT_TRUE(run.WaitForLog("All Done", 0));
    for (const uint32_t worker : workers) {
        EXPECT_TRUE(WaitUntil([&] { return !ProcessExists(worker); }, 10000)) << worker;
    }
    // Core ids come from the log, so only cores whose id reached the log are checked for leftover
    // regions.
    for (const auto& id : run.GetCoreIds()) {
        EXPECT_FALSE(fs::exists("/dev/shm/" + id + "_smem")) << id;
        EXPECT_FALSE(fs::exists("/dev/shm/" + id + "_lock")) << id;
    }
}

// The exit code the README's command line section gives after `statement` ("... exits with N").
std::optional<int> readmeExitCode(const std::string& statement)
{
    const std::string text = ReadmeText();
    const std::string said = statement + " exits with ";
    const size_t found = text.find(said);
    if (found == std::string::npos) {
        return std::nullopt;
    }
    // The number is read straight after the phrase, e.g. "... and exits with 2." gives 2, since
    // atoi stops at the first non-digit; a README without the phrase gives nullopt.
    return std::atoi(text.c_str() + found + said.size());
}

bool noChildLeftUnreaped(const SupervisorRun& run)
{
    // Polls for up to 5 s: a child that has exited but is not yet reaped is tolerated if the
    // supervisor reaps it within that time, and only a 'Z' still present at the deadline fails.
    return WaitUntil(
        [&] {
            const auto children = run.GetChildren();
            return std::none_of(children.begin(), children.end(), [](const ChildProcess& c) { return c.state == 'Z'; });
        },
        5000);
}

TEST(SupervisorProcessTest, ConnectionsAreHandedOverAndSpreadByLoad)
{
    // Two workers at start and room for ten connections each, so six clients fit without a third
    // worker.
    SupervisorRun run(kStub, settings("MinUnderloadedCores=2\nMaxConnections=10\nMaxCoreCount=2"));
    ASSERT_TRUE(run.StartRunning()) << run.Log();
    ASSERT_TRUE(run.WaitForWorkerCount(2));
    const auto workers = run.GetLiveWorkers();

    std::vector<std::unique_ptr<Client>> clients;
    std::map<uint32_t, int> perWorker;
    for (int i = 0; i < 6; ++i) {
        clients.push_back(std::make_unique<Client>(run.GetWsPort()));
        // The stub worker answers with its pid; 0 means the connection was closed or the read
        // timed out.
        const uint32_t pid = toPid(clients.back()->ReadLine());
        ASSERT_NE(std::find(workers.begin(), workers.end(), pid), workers.end()) << pid << "\n" << run.Log();
        ++perWorker[pid];
    }
    ASSERT_EQ(perWorker.size(), 2u);
    // With exactly two pids seen, 3 on the first one means the six clients were split 3 and 3.
    EXPECT_EQ(perWorker.begin()->second, 3);
    // Each of the six hand-overs must be logged, hence at least 6 occurrences.
    EXPECT_TRUE(run.WaitForLog("Transferred the socket [", 5000, 6));

    // Workers hold neither the listener nor browser sockets they were not given.
    const uint64_t listener = ListenerInode(run.GetWsPort());
    ASSERT_NE(listener, 0u);
    for (const uint32_t worker : workers) {
        EXPECT_FALSE(HoldsSocket(worker, listener));
    }
    run.Signal(SIGTERM);
    expectCleanEnd(run, workers);
    // Exactly one shutdown message: the single SIGTERM leads to one stop.
    EXPECT_EQ(run.CountInLog("Shutting down!!!"), 1u);
    EXPECT_EQ(ListenerInode(run.GetWsPort()), 0u);
}

TEST(SupervisorProcessTest, TheThirdClientIsRefusedAtCapacity)
{
    // One connection per worker and at most two workers: the first two clients fill both, and the
    // third has nowhere to go.
    SupervisorRun run(kStub, settings("MinUnderloadedCores=1\nMaxConnections=1\nMaxCoreCount=2"));
    ASSERT_TRUE(run.StartRunning()) << run.Log();
    Client first(run.GetWsPort());
    Client second(run.GetWsPort());
    const uint32_t firstPid = toPid(first.ReadLine());
    const uint32_t secondPid = toPid(second.ReadLine());
    EXPECT_NE(firstPid, 0u) << run.Log();
    EXPECT_NE(secondPid, 0u) << run.Log();
    EXPECT_NE(firstPid, secondPid);
    Client third(run.GetWsPort());
    // An empty line means the peer closed the socket; "timeout" would mean it stayed open without
    // an answer for 15 s.
    EXPECT_EQ(third.ReadLine(), "") << "closed without an answer";
    EXPECT_TRUE(run.WaitForLog("All cores are at capacity of 1 connections. Rejecting incoming connection!", 5000));
    const auto workers = run.GetLiveWorkers();
    // SIGINT here and SIGTERM elsewhere, so both stop signals are expected to end the same clean
    // way.
    run.Signal(SIGINT);
    expectCleanEnd(run, workers);
}

TEST(SupervisorProcessTest, AKilledWorkerIsReplaced)
{
    SupervisorRun run(kStub, settings("MinUnderloadedCores=2\nMaxConnections=10\nMaxCoreCount=4"));
    ASSERT_TRUE(run.StartRunning()) << run.Log();
    ASSERT_TRUE(run.WaitForWorkerCount(2));
    const auto before = run.GetLiveWorkers();
    ::kill(static_cast<pid_t>(before.front()), SIGKILL);
    // 137 is 128 + SIGKILL, the exit code the supervisor reports for the killed worker.
    EXPECT_TRUE(run.WaitForLog("Died unexpectedly, Exit Code = 137")) << run.Log();
    EXPECT_TRUE(WaitUntil(
        [&] {
            const auto now = run.GetLiveWorkers();
            // Replaced means two live workers again with the killed pid not among them;
            // MaxCoreCount=4 leaves room for the replacement.
            return now.size() == 2 && std::find(now.begin(), now.end(), before.front()) == now.end();
        },
        20000));
    EXPECT_TRUE(noChildLeftUnreaped(run));
    // The replacement must take connections as well.
    Client client(run.GetWsPort());
    EXPECT_NE(toPid(client.ReadLine()), 0u);
    const auto workers = run.GetLiveWorkers();
    run.Signal(SIGTERM);
    expectCleanEnd(run, workers);
}

TEST(SupervisorProcessTest, AStalledWorkerBecomesAZombieAndIsKilled)
{
    // TerminateZombieDuration=0 lets the supervisor kill a worker as soon as it is a zombie, so no
    // grace period has to pass.
    SupervisorRun run(kStub, settings("MinUnderloadedCores=2\nMaxConnections=10\nMaxCoreCount=4\n"
                                      "TerminateZombieDuration=0"));
    ASSERT_TRUE(run.StartRunning()) << run.Log();
    ASSERT_TRUE(run.WaitForWorkerCount(2));
    const uint32_t stalled = run.GetLiveWorkers().front();
    ::kill(static_cast<pid_t>(stalled), SIGSTOP);
    // The log right-aligns the pid in six columns: pid 4711 gives "[PID =   4711".
    const std::string pidText = "[PID = " + std::string(6 - std::to_string(stalled).size(), ' ') + std::to_string(stalled);
    EXPECT_TRUE(run.WaitForLog("Core " + pidText)) << run.Log();
    // SIGSTOP keeps the process alive but silent, so only missed health reports can mark it; three
    // missed passes at 1000 ms fit well in 15 s.
    EXPECT_TRUE(run.WaitForLog("Marking Zombie for DelayedHealthCheckCount=3", 15000)) << run.Log();
    EXPECT_TRUE(run.WaitForLog("has become a Zombie!!!", 5000));
    EXPECT_TRUE(run.WaitForLog("has been a Zombie for too long", 5000));
    EXPECT_TRUE(WaitUntil([&] { return !ProcessExists(stalled); }, 10000));
    EXPECT_TRUE(noChildLeftUnreaped(run));
    // Every connection after the kill must reach a live worker other than the stopped one.
    for (int i = 0; i < 3; ++i) {
        Client client(run.GetWsPort());
        const uint32_t pid = toPid(client.ReadLine());
        EXPECT_NE(pid, 0u);
        EXPECT_NE(pid, stalled);
    }
    const auto workers = run.GetLiveWorkers();
    run.Signal(SIGTERM);
    expectCleanEnd(run, workers);
}

// The first worker answers transfers badly; later launches are sound.
TEST(SupervisorProcessTest, AWorkerThatDoesNotAnswerATransferIsLeftForAnother)
{
    // The 500 ms HttpConnectionTimeout bounds the wait for a hand-over answer, well under the 2000
    // ms delay given to the stub through its environment.
    SupervisorRun run(kStub, settings("MinUnderloadedCores=1\nMaxConnections=10\nMaxCoreCount=3", 10000, 500));
    const fs::path modeFile = run.GetFolder() / "mode";
    // The mode file reads "late" only while the first worker is launched; it is rewritten to
    // "normal" once the supervisor accepts browsers, so later launches see the sound mode.
    std::ofstream(modeFile) << "late";
    ASSERT_TRUE(run.StartRunning({{"STUB_CORE_MODE_FILE", modeFile.string()}, {"STUB_CORE_DELAY_MS", "2000"}}))
        << run.Log();
    std::ofstream(modeFile) << "normal";
    ASSERT_TRUE(run.WaitForWorkerCount(1));
    // With MinUnderloadedCores=1 only one worker runs at first: the faulty one.
    const uint32_t faulty = run.GetLiveWorkers().front();

    Client first(run.GetWsPort());
    // The first client's hand-over is not answered in time and the worker gets marked; this client
    // is never read.
    EXPECT_TRUE(run.WaitForLog("Marking Zombie for failed transfers of socket [", 5000)) << run.Log();
    Client second(run.GetWsPort());
    // The second client must reach a worker launched after the faulty one.
    const uint32_t pid = toPid(second.ReadLine());
    EXPECT_NE(pid, 0u) << run.Log();
    EXPECT_NE(pid, faulty);
    const auto workers = run.GetLiveWorkers();
    run.Signal(SIGTERM);
    expectCleanEnd(run, workers);
}

// A worker that answers "no" to a hand-over is alive and keeps its browsers: only that
// connection is refused, with the reason, and the worker stays in service.
TEST(SupervisorProcessTest, AWorkerThatRefusesATransferKeepsServing)
{
    // MaxCoreCount=1 allows no second worker, and TerminateZombieDuration=0 would remove the only
    // worker at once if it were ever marked.
    SupervisorRun run(kStub, settings("MinUnderloadedCores=1\nMaxConnections=10\nMaxCoreCount=1\n"
                                      "TerminateZombieDuration=0",
                                      10000, 500));
    ASSERT_TRUE(run.StartRunning({{"STUB_CORE_MODE", "nack"}})) << run.Log();
    ASSERT_TRUE(run.WaitForWorkerCount(1));
    const uint32_t worker = run.GetLiveWorkers().front();
    Client first(run.GetWsPort());
    // In "nack" mode the stub refuses, and the supervisor closes the browser socket, which reads
    // as an empty line.
    EXPECT_EQ(first.ReadLine(), "") << "the refused connection is closed";
    EXPECT_TRUE(run.WaitForLog("could not take the socket [", 5000)) << run.Log();
    // Until its next report it counts as full: a connection then is refused for that.
    const size_t passes = run.CountInLog("Current load=");
    EXPECT_TRUE(run.WaitForLog("Current load=", 10000, passes + 3));
    EXPECT_EQ(run.CountInLog("Marking Zombie"), 0u) << run.Log();
    EXPECT_EQ(run.CountInLog("has become a Zombie"), 0u);
    EXPECT_EQ(run.GetLiveWorkers(), std::vector<uint32_t>{worker});
    run.Signal(SIGTERM);
    expectCleanEnd(run, {worker});
}

TEST(SupervisorProcessTest, FailedLaunchesStopTheSupervisor)
{
    struct LaunchCase {
        const char* name;
        // false: no worker program is linked into the run's folder, so every launch fails.
        bool withProgram;
        // Set in the test process only while the supervisor is being started.
        std::map<std::string, std::string> environment;
    };
    const LaunchCase cases[] = {
        {"missing worker program", false, {}},
        {"crash-looping worker", true, {{"STUB_CORE_MODE", "crash"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty program path makes the constructor skip the worker link.
        SupervisorRun run(c.withProgram ? kStub : "",
                          settings("MinUnderloadedCores=2\nMaxCoreCount=4\nMaxFailedCoreLaunch=3"));
        run.Start({"-b"}, c.environment);
        // MaxFailedCoreLaunch=3: the third failed launch in a row ends the supervisor with exit
        // code 1, and the message must appear exactly once.
        EXPECT_EQ(run.WaitForExit(30000), 1) << run.Log();
        EXPECT_EQ(run.CountInLog("Could not launch a new core for 3 times in a row."), 1u) << run.Log();
        EXPECT_TRUE(run.WaitForLog("All Done", 0));
        // Core ids named in the log must leave no report region behind, even after a failed start.
        for (const auto& id : run.GetCoreIds()) {
            EXPECT_FALSE(fs::exists("/dev/shm/" + id + "_smem")) << id;
        }
    }
}

TEST(SupervisorProcessTest, AWebSocketPortInUseStopsTheSupervisor)
{
    // A listener of this test holds the port. The control port, the one below, is the
    // supervisor's to bind: when something else has it, another pair is tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
        uint16_t port = 0;
        // The test's listener takes a free port and holds it for this attempt; the supervisor is
        // then given that same port as its WebSocket port.
        const UniqueFd holder = ListenOnFreePort(port);
        ASSERT_NE(port, 0);

        SupervisorRun run(kStub, settings("MinUnderloadedCores=1\nMaxCoreCount=2"));
        run.UseWsPort(port);
        run.Start();
        // Exit code 1 in both outcomes; the log then tells which bind failed.
        EXPECT_EQ(run.WaitForExit(), 1) << run.Log();
        // The control port below was taken by something else, which says nothing about the
        // WebSocket port, so another pair is tried.
        if (run.CountInLog("Could not start http server") != 0) {
            continue;
        }
        // Checked once, with timeout 0, since the process has already ended.
        EXPECT_TRUE(run.WaitForLog("(fatal) : bind failed with error:", 0)) << run.Log();
        EXPECT_TRUE(run.WaitForLog("All Done", 0));
        // No children remain: no worker outlives the failed start.
        EXPECT_TRUE(run.GetChildren().empty());
        return;
    }
    FAIL() << "the port below every held port was in use";
}

TEST(SupervisorProcessTest, AStopDuringTheReadinessWaitEndsCleanly)
{
    // ReadyAfterLaunchTimeout=60000 keeps the readiness wait open for a minute with "silent"
    // workers; Start alone is used, without waiting for the accepting line.
    SupervisorRun run(kStub, settings("MinUnderloadedCores=2\nMaxCoreCount=4", 60000));
    run.Start({"-b"}, {{"STUB_CORE_MODE", "silent"}});
    ASSERT_TRUE(run.WaitForWorkerCount(2)) << run.Log();
    const auto workers = run.GetLiveWorkers();
    run.Signal(SIGTERM);
    run.Signal(SIGINT); // a second request while the first one runs
    expectCleanEnd(run, workers);
    // Expecting no waiting message and exactly one "Terminating Cores." means the two signals lead
    // to a single stop.
    EXPECT_EQ(run.CountInLog("Waiting for initial cores to get launched and active"), 0u);
    EXPECT_EQ(run.CountInLog("Terminating Cores."), 1u);
    // The listener is gone once the supervisor has exited.
    EXPECT_EQ(ListenerInode(run.GetWsPort()), 0u);
}

// Workers that start but never report are failed launches: the supervisor does not launch
// one after the other for ever, and stops at the failure limit.
TEST(SupervisorProcessTest, WorkersThatNeverReportAreFailedLaunches)
{
    // A 1500 ms readiness bound gives up on each silent worker quickly, so three failures come
    // well within the 60 s exit wait.
    SupervisorRun run(kStub, settings("MinUnderloadedCores=1\nMaxCoreCount=4\nMaxFailedCoreLaunch=3", 1500));
    run.Start({"-b"}, {{"STUB_CORE_MODE", "silent"}});
    // The first given-up worker is logged as moved to the zombie list.
    EXPECT_TRUE(run.WaitForLog("to Zombie list as its not ready even after")) << run.Log();
    EXPECT_EQ(run.WaitForExit(60000), 1) << run.Log();
    EXPECT_EQ(run.CountInLog("Could not launch a new core for 3 times in a row."), 1u) << run.Log();
    // Each given-up worker is counted at the pass after the one that launched its successor.
    EXPECT_LE(run.CountInLog("Successfully launched core"), 4u) << run.Log();
    EXPECT_TRUE(run.WaitForLog("All Done", 0));
}

// A stalled worker stays a zombie for TerminateZombieDuration and still counts toward
// MaxCoreCount: no replacement runs beside it. At the stop it does not answer SIGTERM and
// is killed after the bound.
TEST(SupervisorProcessTest, ZombiesCountTowardTheCoreLimit)
{
    // Two workers and a limit of two: once one is stopped, a replacement would go beyond
    // MaxCoreCount.
    SupervisorRun run(kStub, settings("MinUnderloadedCores=2\nMaxConnections=10\nMaxCoreCount=2"));
    ASSERT_TRUE(run.StartRunning()) << run.Log();
    ASSERT_TRUE(run.WaitForWorkerCount(2));
    const auto workers = run.GetLiveWorkers();
    ::kill(static_cast<pid_t>(workers.front()), SIGSTOP);
    EXPECT_TRUE(run.WaitForLog("has become a Zombie!!!", 20000)) << run.Log();
    // Three more passes after the zombie appears give room for a replacement launch, which must
    // not happen: still two launches and two children.
    const size_t passes = run.CountInLog("Current load=");
    EXPECT_TRUE(run.WaitForLog("Current load=", 10000, passes + 3));
    EXPECT_EQ(run.CountInLog("Successfully launched core"), 2u) << run.Log();
    // GetChildren includes the stopped worker, which is in state 'T', not 'Z'.
    EXPECT_EQ(run.GetChildren().size(), 2u);
    Client client(run.GetWsPort());
    // GetLiveWorkers keeps the stopped worker too; with two entries the back one is the running
    // worker, so it takes the client.
    EXPECT_EQ(toPid(client.ReadLine()), workers.back()) << run.Log();

    run.Signal(SIGTERM);
    expectCleanEnd(run, workers);
    // Only the stopped worker needs the kill after 5000 ms; the running one ends by itself with
    // code 0.
    EXPECT_EQ(run.CountInLog("did not end within 5000ms of the stop; killing it"), 1u) << run.Log();
    EXPECT_EQ(run.CountInLog("ended with exit code 0"), 1u) << run.Log();
}

// A supervisor killed with SIGKILL leaves nothing behind: its workers end, and the report
// regions were already nameless once the workers had opened them.
TEST(SupervisorProcessTest, AKilledSupervisorLeavesNothingInDevShm)
{
    SupervisorRun run(kStub, settings("MinUnderloadedCores=2\nMaxConnections=10\nMaxCoreCount=2"));
    ASSERT_TRUE(run.StartRunning()) << run.Log();
    ASSERT_TRUE(run.WaitForWorkerCount(2));
    const auto workers = run.GetLiveWorkers();
    const auto ids = run.GetCoreIds();
    ASSERT_EQ(ids.size(), 2u) << run.Log();
    run.Signal(SIGKILL);
    // A death by SIGKILL is expected as 128 + SIGKILL.
    EXPECT_EQ(run.WaitForExit(), 128 + SIGKILL);
    for (const uint32_t worker : workers) {
        // Without the supervisor, the workers must still end on their own within 20 s.
        EXPECT_TRUE(WaitUntil([&] { return !ProcessExists(worker); }, 20000)) << worker;
    }
    // A second supervisor in the same folder on a freshly picked port; once it runs, the first
    // run's core ids must have no region files.
    ASSERT_TRUE(run.StartRunning()) << run.Log();
    for (const auto& id : ids) {
        EXPECT_FALSE(fs::exists("/dev/shm/" + id + "_smem")) << id;
        EXPECT_FALSE(fs::exists("/dev/shm/" + id + "_lock")) << id;
    }
    const auto second = run.GetLiveWorkers();
    run.Signal(SIGTERM);
    expectCleanEnd(run, second);
}

TEST(SupervisorProcessTest, ServiceModeReportsReadyAndStopping)
{
    SupervisorRun run(kStub, settings("MinUnderloadedCores=1\nMaxCoreCount=2"));
    // The notify socket is placed in the run folder, so it goes away with it.
    const std::string socketPath = (run.GetFolder() / "notify").string();
    // A datagram socket bound at that path receives what the supervisor sends to NOTIFY_SOCKET.
    const int notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(::bind(notify, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A 30 s receive timeout, so a missing notification makes receive() return an empty string
    // rather than block.
    timeval timeout{30, 0};
    ::setsockopt(notify, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // One datagram per call, at most 255 bytes, compared as a whole message.
    auto receive = [notify] {
        char message[256] = {};
        const ssize_t length = ::recv(notify, message, sizeof message - 1, 0);
        return length > 0 ? std::string(message, static_cast<size_t>(length)) : std::string();
    };

    // Empty arguments, without -b, and NOTIFY_SOCKET pointing at the socket above.
    run.Start({}, {{"NOTIFY_SOCKET", socketPath}});
    EXPECT_EQ(receive(), "READY=1") << run.Log();
    Client client(run.GetWsPort());
    EXPECT_NE(toPid(client.ReadLine()), 0u);
    const auto workers = run.GetLiveWorkers();
    run.Signal(SIGTERM);
    // STOPPING=1 must arrive after SIGTERM, before the exit checked next.
    EXPECT_EQ(receive(), "STOPPING=1");
    expectCleanEnd(run, workers);
    ::close(notify);

    // Without a service manager there is nothing to serve, as the README tells a reader.
    const auto silentExit = readmeExitCode("it writes nothing and");
    ASSERT_TRUE(silentExit) << "the README does not say how it ends without -b outside systemd";
    // No arguments and no NOTIFY_SOCKET from Start; the exit code must match the README, and
    // out.log and any MasterLog_ file must stay empty.
    SupervisorRun bare(kStub, settings("MinUnderloadedCores=1"));
    bare.Start({});
    EXPECT_EQ(bare.WaitForExit(), *silentExit);
    EXPECT_EQ(bare.Log(), "");
}

TEST(SupervisorProcessTest, CommandLines)
{
    struct LineCase {
        std::vector<std::string> arguments;
        int exitCode;
        const char* output;
    };
    // Read from the README, so the test and the document agree on how a bad command line ends.
    const auto badOption = readmeExitCode("prints the options and");
    ASSERT_TRUE(badOption) << "the README does not say how a bad command line ends";
    // Each case needs its text somewhere in the log; 70000 lies outside the 16-bit port range and
    // is reported against [Global] wsport with exit code 1.
    const LineCase cases[] = {
        {{"-h"}, 0, "Options:"},
        {{"--bogus"}, *badOption, "--wsport"},
        {{"--bogus"}, *badOption, "unrecognised option '--bogus'"},
        {{"-b", "-p", "nine"}, *badOption, "('nine') for option '--wsport' is invalid"},
        {{"-b", "-p"}, *badOption, "--wsport"},
        {{"-b", "-p", "nine"}, *badOption, "--wsport"},
        {{"-b", "-p", "70000"}, 1, "for [Global] wsport"},
        {{"-u"}, 1, "Failed to Open Service"},
        {{"-i", "-b"}, 0, "Service created successfully"},
    };
    for (const auto& c : cases) {
        // A fresh folder per case, so the install case writes its unit into that run's folder
        // through the environment variable and nothing carries over between cases.
        SupervisorRun run(kStub, settings("MinUnderloadedCores=1"));
        // Traces name only the first argument, so cases such as the two --bogus ones share a trace
        // name.
        SCOPED_TRACE(c.arguments.front());
        run.Start(c.arguments, {{"CALVANE_UNIT_DIR", run.GetFolder().string()}});
        EXPECT_EQ(run.WaitForExit(), c.exitCode) << run.Log();
        EXPECT_NE(run.Log().find(c.output), std::string::npos) << run.Log();
        // None of the command lines may leave a child behind.
        EXPECT_TRUE(run.GetChildren().empty());
    }
}

} // namespace
