// The pool in this process with stub workers: many hand-overs at once from many client
// threads while the load monitor runs and control requests come in, then two stop requests
// at once.

#include "supervisor/CalvaneManager.h"

#include "Curl.h"
#include "SupervisorRun.h"

#include "platform/LogLevel.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using namespace NsTest;
using namespace NsSupervisor;

namespace {

TEST(ManagerThreadsTest, ConcurrentHandOversThenTwoStops)
{
    SetLogLevel(4);
    std::string pattern = std::string(SUPERVISOR_TEST_WORK_DIR) + "/pool-XXXXXX";
    const fs::path folder = ::mkdtemp(pattern.data());
    fs::create_hard_link(CORE_PROGRAM_PATH, folder / "CalvaneCore");

    MasterConfig config;
    config.nHealthCheckPort = 0; // a free port
    config.nMaxConnections = 10;
    // Room for every browser of the test in workers that are ready before the first one comes:
    // a worker launched on demand may not be ready in time on a busy machine, and then the
    // browser is refused.
    config.nMinUnderloadedCores = 5;
    config.nMaxCalvaneCores = 6;
    config.healthCheckInterval = 1000;
    config.readynessTimeout = 20000;
    config.httpTimeout = 5000;
    config.nWsAcceptorThreadCount = 4;
    config.szUserName = "ops";
    config.szPassword = "secret";

    // A free port when picked; another one when it was taken meanwhile.
    std::unique_ptr<CCalvaneManager> manager;
    std::thread runner;
    int result = -1;
    for (int attempt = 0; attempt < 5 && !runner.joinable(); ++attempt) {
        config.nWSBasePort = static_cast<int32_t>(20000 + (::getpid() * 31 + attempt * 977) % 20000);
        config.nCoreBasePort = config.nWSBasePort + 1;
        manager = std::make_unique<CCalvaneManager>(config, folder.string() + "/");
        std::atomic<bool> running{false};
        runner = std::thread([&] { result = manager->Run([&] { running.store(true); }); });
        ASSERT_TRUE(WaitUntil([&] { return running.load() || manager->IsStopping(); }, 30000));
        if (!running.load()) {
            runner.join();
        }
    }
    ASSERT_TRUE(runner.joinable());

    constexpr int kThreads = 8;
    constexpr int kClientsPerThread = 5;
    std::mutex mutex;
    std::map<std::string, int> perWorker;
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int c = 0; c < kClientsPerThread; ++c) {
                auto client = std::make_unique<Client>(static_cast<uint16_t>(config.nWSBasePort));
                const std::string pid = client->ReadLine(30000);
                std::lock_guard<std::mutex> lock(mutex);
                ++perWorker[pid];
                clients.push_back(std::move(client));
            }
        });
    }
    // Control requests meanwhile: reports, and log levels over the pipes the hand-overs use.
    threads.emplace_back([&] {
        const std::string base = "http://127.0.0.1:" + std::to_string(manager->GetControlPort());
        for (int request = 0; request < 5; ++request) {
            EXPECT_EQ(Curl(folder.string(), {base + "/healthCheck"}).status, 200);
            EXPECT_EQ(Curl(folder.string(), {"-u", "ops:secret", base + "/logLevelChange?logLevel=4"}).status, 200);
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(perWorker.count(""), 0u);
    EXPECT_EQ(perWorker.count("timeout"), 0u);
    for (const auto& [pid, count] : perWorker) {
        EXPECT_LE(count, config.nMaxConnections) << pid;
    }
    // Counted once the acknowledgement is in, which may be after the client read its line.
    EXPECT_TRUE(WaitUntil(
        [&] { return manager->GetHandledTransferCount() == static_cast<uint64_t>(kThreads * kClientsPerThread); },
        10000));
    const auto cores = manager->GetCores();
    for (const auto& core : cores) {
        const Json::Value status = core->GetStatusJson(false);
        EXPECT_EQ(status["port"].asInt(), core->GetPort());
        EXPECT_TRUE(ProcessExists(status["PID"].asUInt()));
        EXPECT_GT(status["memory_usage"].asInt64(), 0);
        EXPECT_TRUE(status.isMember("cpu_usage"));
        EXPECT_TRUE(status.isMember("lastUpdated"));
        EXPECT_TRUE(status.isMember("ws_count"));
        EXPECT_FALSE(core->GetStatusJson(true).isMember("ws_count"));
        EXPECT_TRUE(core->GetConnectionDetails().isNull()) << "the stub writes no details";
    }

    std::thread secondStop([&] { manager->RequestStop(); });
    manager->RequestStop();
    secondStop.join();
    runner.join();
    EXPECT_EQ(result, 0);
    for (const auto& core : cores) {
        EXPECT_TRUE(WaitUntil([&] { return !core->IsAlive(); }, 10000));
    }
    clients.clear();
    manager.reset();
    fs::remove_all(folder);
}

} // namespace
