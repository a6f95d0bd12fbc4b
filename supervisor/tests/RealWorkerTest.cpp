// The supervisor with real workers: browsers reach a worker through the hand-over and talk
// to it; balancing, capacity, dead and stalled workers.

#include "BrowserClient.h"
#include "SupervisorRun.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>

namespace fs = std::filesystem;
using namespace NsTest;

namespace {

const std::string kWorker = CORE_PROGRAM_PATH;

std::string settings(const std::string& loadControl)
{
    return "[LoadControl]\n" + loadControl +
           "\n[Performance]\nInternalHealthCheckInterval=1000\nReadyAfterLaunchTimeout=20000\n"
           "HttpConnectionTimeout=3000\n";
}

// Both calls a page makes first: "echo" comes back unchanged, "info" tells the counters.
void expectEchoAndInfo(BrowserClient& client)
{
    ASSERT_TRUE(client.IsOpen());
    Json::Value echo;
    echo["type"] = "WSFunc";
    echo["method"] = "echo";
    echo["value"] = "through the supervisor";
    EXPECT_EQ(client.Call(echo), echo);
    Json::Value info;
    info["type"] = "WSFunc";
    info["method"] = "info";
    const Json::Value answer = client.Call(info);
    EXPECT_EQ(answer["method"].asString(), "info");
    EXPECT_FALSE(answer["connected"].asBool());
    EXPECT_GT(answer["wsUp"].asUInt(), 0u);
}

// The worker process ids the log names for each transfer, in order.
std::vector<uint32_t> transferTargets(SupervisorRun& run)
{
    static const std::regex transfer(R"(Transferred the socket \[ *\d+\] to core \[PID = +(\d+),)");
    std::vector<uint32_t> pids;
    const std::string log = run.Log();
    for (std::sregex_iterator it(log.begin(), log.end(), transfer), end; it != end; ++it) {
        pids.push_back(static_cast<uint32_t>(std::stoul((*it)[1].str())));
    }
    return pids;
}

void stopAndCheck(SupervisorRun& run)
{
    const auto workers = run.GetLiveWorkers();
    for (const auto& child : run.GetChildren()) {
        EXPECT_NE(child.state, 'Z') << "unreaped " << child.pid;
    }
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitForExit(), 0) << run.Log();
    for (const uint32_t worker : workers) {
        EXPECT_TRUE(WaitUntil([&] { return !ProcessExists(worker); }, 10000)) << worker;
    }
    for (const auto& id : run.GetCoreIds()) {
        EXPECT_FALSE(fs::exists("/dev/shm/" + id + "_smem")) << id;
        EXPECT_FALSE(fs::exists("/dev/shm/" + id + "_lock")) << id;
    }
}

TEST(RealWorkerTest, BrowsersTalkToWorkersSpreadByLoad)
{
    SupervisorRun run(kWorker, settings("MinUnderloadedCores=2\nMaxConnections=10\nMaxCoreCount=2"));
    ASSERT_TRUE(run.StartRunning()) << run.Log();
    ASSERT_TRUE(run.WaitForWorkerCount(2));
    const auto workers = run.GetLiveWorkers();
    std::vector<std::unique_ptr<BrowserClient>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<BrowserClient>(run.GetWsPort()));
        expectEchoAndInfo(*clients.back());
    }
    // The log line comes after the acknowledgement, which may be after the answers.
    ASSERT_TRUE(run.WaitForLog("Transferred the socket [", 5000, 4)) << run.Log();
    const auto targets = transferTargets(run);
    // Sequential browsers alternate while the reports keep up; each worker gets some.
    for (const uint32_t worker : workers) {
        EXPECT_GE(std::count(targets.begin(), targets.end(), worker), 1) << worker;
    }
    // No worker holds the supervisor's listener.
    const uint64_t listener = ListenerInode(run.GetWsPort());
    ASSERT_NE(listener, 0u);
    for (const uint32_t worker : workers) {
        EXPECT_FALSE(HoldsSocket(worker, listener)) << worker;
    }
    stopAndCheck(run);
}

TEST(RealWorkerTest, TheThirdBrowserIsRefusedAtCapacity)
{
    SupervisorRun run(kWorker, settings("MinUnderloadedCores=1\nMaxConnections=1\nMaxCoreCount=2"));
    ASSERT_TRUE(run.StartRunning()) << run.Log();
    BrowserClient first(run.GetWsPort());
    expectEchoAndInfo(first);
    BrowserClient second(run.GetWsPort());
    expectEchoAndInfo(second);
    BrowserClient third(run.GetWsPort());
    EXPECT_FALSE(third.IsOpen());
    EXPECT_TRUE(run.WaitForLog("All cores are at capacity of 1 connections. Rejecting incoming connection!", 5000));
    ASSERT_TRUE(run.WaitForLog("Transferred the socket [", 5000, 2));
    const auto targets = transferTargets(run);
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_NE(targets[0], targets[1]);
    stopAndCheck(run);
}

TEST(RealWorkerTest, DeadAndStalledWorkersAreReplaced)
{
    SupervisorRun run(kWorker, settings("MinUnderloadedCores=2\nMaxConnections=10\nMaxCoreCount=4\n"
                                        "TerminateZombieDuration=0"));
    ASSERT_TRUE(run.StartRunning()) << run.Log();
    ASSERT_TRUE(run.WaitForWorkerCount(2));
    const auto first = run.GetLiveWorkers();

    ::kill(static_cast<pid_t>(first[0]), SIGKILL);
    EXPECT_TRUE(run.WaitForLog("Died unexpectedly, Exit Code = 137")) << run.Log();
    ASSERT_TRUE(WaitUntil(
        [&] {
            const auto now = run.GetLiveWorkers();
            return now.size() == 2 && std::find(now.begin(), now.end(), first[0]) == now.end();
        },
        20000));

    const uint32_t stalled = first[1];
    ::kill(static_cast<pid_t>(stalled), SIGSTOP);
    EXPECT_TRUE(run.WaitForLog("has become a Zombie!!!", 15000)) << run.Log();
    EXPECT_TRUE(run.WaitForLog("has been a Zombie for too long", 5000));
    EXPECT_TRUE(WaitUntil([&] { return !ProcessExists(stalled); }, 10000));
    for (int i = 0; i < 2; ++i) {
        BrowserClient client(run.GetWsPort());
        expectEchoAndInfo(client);
    }
    ASSERT_TRUE(run.WaitForLog("Transferred the socket [", 5000, 2));
    const auto targets = transferTargets(run);
    ASSERT_EQ(targets.size(), 2u);
    for (const uint32_t target : targets) {
        EXPECT_NE(target, stalled);
        EXPECT_NE(target, first[0]);
    }
    stopAndCheck(run);
}

// The stop asks each worker to end: browsers get a close frame with 1001 "going away", and
// each worker ends by itself with exit code 0 after its last log lines.
TEST(RealWorkerTest, TheStopClosesBrowsersGoingAway)
{
    SupervisorRun run(kWorker, settings("MinUnderloadedCores=2\nMaxConnections=10\nMaxCoreCount=2"));
    ASSERT_TRUE(run.StartRunning()) << run.Log();
    ASSERT_TRUE(run.WaitForWorkerCount(2));
    std::vector<std::unique_ptr<BrowserClient>> clients;
    for (int i = 0; i < 2; ++i) {
        clients.push_back(std::make_unique<BrowserClient>(run.GetWsPort()));
        expectEchoAndInfo(*clients.back());
    }
    run.Signal(SIGTERM);
    for (const auto& client : clients) {
        EXPECT_EQ(client->ReadCloseCode(), 1001) << run.Log();
    }
    EXPECT_EQ(run.WaitForExit(), 0) << run.Log();
    EXPECT_EQ(run.CountInLog("ended with exit code 0"), 2u) << run.Log();
    EXPECT_EQ(run.CountInLog("did not end within"), 0u);
    EXPECT_EQ(run.CountInLog("Calvane core server stopped."), 2u) << run.Log();
}

} // namespace
