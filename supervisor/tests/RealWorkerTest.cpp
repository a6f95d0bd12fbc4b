// The supervisor with real workers: browsers reach a worker through the hand-over and talk
// to it; balancing, capacity, dead and stalled workers.

#include "BrowserClient.h"
#include "Curl.h"
#include "SupervisorRun.h"

#include "supervisor/CalvaneManager.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace NsTest;

namespace {

const std::string kWorker = CORE_PROGRAM_PATH;

constexpr int kHealthCheckIntervalMs = 1000;

// For the tests of where browsers go, which count on the load the supervisor counts itself and
// need no report after the first. A worker whose reports a health check finds late three times
// in a row is taken out of the pool as stalled, and on a loaded machine a worker that is only
// slow can be (once seen: one of two workers got none of four browsers); these space the checks.
constexpr int kSpacedHealthCheckIntervalMs = 10000;

std::string settings(const std::string& loadControl, int healthCheckIntervalMs = kHealthCheckIntervalMs)
{
    return "[LoadControl]\n" + loadControl + "\n[Performance]\nInternalHealthCheckInterval=" +
           std::to_string(healthCheckIntervalMs) + "\nReadyAfterLaunchTimeout=20000\nHttpConnectionTimeout=3000\n";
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
    SupervisorRun run(kWorker, settings("MinUnderloadedCores=2\nMaxConnections=10\nMaxCoreCount=2",
                                        kSpacedHealthCheckIntervalMs));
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
    // Sequential browsers alternate, as each counts on its worker from its hand-over on.
    for (const uint32_t worker : workers) {
        EXPECT_EQ(std::count(targets.begin(), targets.end(), worker), 2) << worker << "\n" << run.Log();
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
    // Both workers are there and ready before browsers are let in. With one, the pool would
    // grow once the first browser filled it, and a browser that came while the new worker
    // started would be refused as no core could take it (the next test).
    SupervisorRun run(kWorker, settings("MinUnderloadedCores=2\nMaxConnections=1\nMaxCoreCount=2",
                                        kSpacedHealthCheckIntervalMs));
    ASSERT_TRUE(run.StartRunning()) << run.Log();
    ASSERT_TRUE(run.WaitForWorkerCount(2)) << run.Log();
    BrowserClient first(run.GetWsPort());
    ASSERT_TRUE(first.IsOpen()) << run.Log();
    expectEchoAndInfo(first);
    BrowserClient second(run.GetWsPort());
    ASSERT_TRUE(second.IsOpen()) << run.Log();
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

// The only worker is full with one browser: the load monitor launches another, so that a worker
// with room waits for the next browser, and that browser goes to it.
TEST(RealWorkerTest, AWorkerThatFillsUpMakesThePoolGrow)
{
    SupervisorRun run(kWorker, settings("MinUnderloadedCores=1\nMaxConnections=1\nMaxCoreCount=2"));
    ASSERT_TRUE(run.StartRunning()) << run.Log();
    ASSERT_TRUE(run.WaitForWorkerCount(1)) << run.Log();
    BrowserClient first(run.GetWsPort());
    ASSERT_TRUE(first.IsOpen()) << run.Log();
    expectEchoAndInfo(first);
    EXPECT_TRUE(run.WaitForLog("need 1 cores. Launching them all", 10000)) << run.Log();
    ASSERT_TRUE(run.WaitForWorkerCount(2)) << run.Log();
    // A browser that comes while the new worker starts is refused, as no core can take it yet;
    // a page tries again.
    std::unique_ptr<BrowserClient> second;
    ASSERT_TRUE(WaitUntil(
        [&] {
            second = std::make_unique<BrowserClient>(run.GetWsPort());
            return second->IsOpen();
        },
        20000))
        << run.Log();
    expectEchoAndInfo(*second);
    ASSERT_TRUE(run.WaitForLog("Transferred the socket [", 5000, 2)) << run.Log();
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

// In the console both programs write to one output: every record, whichever process
// wrote it, stays one whole line.
TEST(RealWorkerTest, ConsoleRecordsOfSupervisorAndWorkersStayWhole)
{
    SupervisorRun run(kWorker,
                      settings("MinUnderloadedCores=2\nMaxConnections=50\nMaxCoreCount=2") + "[Logging]\nlogLevel=0\n");
    ASSERT_TRUE(run.StartRunning()) << run.Log();
    ASSERT_TRUE(run.WaitForWorkerCount(2));
    std::vector<std::unique_ptr<BrowserClient>> clients;
    for (int i = 0; i < 20; ++i) {
        clients.push_back(std::make_unique<BrowserClient>(run.GetWsPort()));
        expectEchoAndInfo(*clients.back());
    }
    clients.clear();
    stopAndCheck(run);

    // A record starts with its time stamp; one found inside a line was cut into another.
    static const std::regex header(R"(\[\d{4}-[A-Za-z0-9]+-\d{2} \d{2}:\d{2}:\d{2}\.\d+\] \[0x[0-9a-f]+\] \()");
    std::istringstream lines(run.Log());
    size_t records = 0;
    for (std::string line; std::getline(lines, line);) {
        std::smatch found;
        if (!std::regex_search(line, found, header)) {
            continue; // a record of several lines
        }
        ++records;
        EXPECT_EQ(found.position(0), 0) << line;
        EXPECT_FALSE(std::regex_search(line.cbegin() + found.length(0), line.cend(), header)) << line;
    }
    EXPECT_GT(records, 100u);
}

// Lowers the worker's open-file limit to just above its highest descriptor, and further up
// until exactly `free` descriptor numbers stay unused below it; returns the limit it had.
rlimit leaveFreeDescriptors(uint32_t pid, rlim_t free)
{
    std::set<rlim_t> used;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : fs::directory_iterator(folder)) {
        used.insert(static_cast<rlim_t>(std::stoul(entry.path().filename().string())));
    }
    // The kernel hands out the lowest unused number below the limit, so a number a closed
    // descriptor left free below the highest one counts as much as one above it.
    rlim_t limit = 0;
    for (rlim_t unused = 0; used.count(limit) != 0 || unused < free; ++limit) {
        unused += used.count(limit) == 0 ? 1 : 0;
    }
    rlimit before{};
    ::prlimit(static_cast<pid_t>(pid), RLIMIT_NOFILE, nullptr, &before);
    const rlimit lowered{limit, before.rlim_max};
    EXPECT_EQ(::prlimit(static_cast<pid_t>(pid), RLIMIT_NOFILE, &lowered, nullptr), 0);
    return before;
}

// Descriptors the process holds.
rlim_t openDescriptors(uint32_t pid)
{
    const fs::directory_iterator listing("/proc/" + std::to_string(pid) + "/fd");
    return static_cast<rlim_t>(std::distance(fs::begin(listing), fs::end(listing)));
}

// How many more descriptors the process may open under its limit.
rlim_t freeDescriptors(uint32_t pid)
{
    rlimit limit{};
    ::prlimit(static_cast<pid_t>(pid), RLIMIT_NOFILE, nullptr, &limit);
    const rlim_t open = openDescriptors(pid);
    return limit.rlim_cur > open ? limit.rlim_cur - open : 0;
}

// The supervisor with a single worker (the one returned) that is to run short of descriptors.
uint32_t startOneWorkerToRunShort(SupervisorRun& run)
{
    EXPECT_TRUE(run.StartRunning()) << run.Log();
    EXPECT_TRUE(run.WaitForWorkerCount(1));
    const auto workers = run.GetLiveWorkers();
    return workers.empty() ? 0 : workers.front();
}

const std::string kOneWorkerShortOfDescriptors =
    settings("MinUnderloadedCores=1\nMaxConnections=50\nMaxCoreCount=1\nTerminateZombieDuration=0");

// A worker short of descriptors refuses a hand-over and says why: below its spare
// descriptors it refuses by itself, with none left the descriptor arrives cut off. Only that
// browser is refused; the worker stays, keeps serving the browsers it has, and once it has
// room again it gets browsers again.
TEST(RealWorkerTest, AWorkerShortOfDescriptorsRefusesOnlyTheNextBrowsers)
{
    constexpr rlim_t kFewFreeDescriptors = 4;
    const struct {
        rlim_t freeDescriptors;
        const char* workerLine;
    } cases[] = {
        {24, "stay spare for the browsers being served"},
        {0, "could not take the descriptor sent with TCommCommand::kTransferSocket"},
    };
    for (const auto& shortage : cases) {
        SCOPED_TRACE(shortage.workerLine);
        SupervisorRun run(kWorker, kOneWorkerShortOfDescriptors);
        const uint32_t worker = startOneWorkerToRunShort(run);
        ASSERT_NE(worker, 0u) << run.Log();
        std::vector<std::unique_ptr<BrowserClient>> served;
        served.push_back(std::make_unique<BrowserClient>(run.GetWsPort()));
        expectEchoAndInfo(*served.back());

        const rlimit before = leaveFreeDescriptors(worker, shortage.freeDescriptors);
        bool refusedAsExpected = false;
        for (int i = 0; i < 30 && !refusedAsExpected; ++i) {
            // A worker that ended meanwhile fails the test with the supervisor's log, which
            // says why, rather than with an error reading its descriptors.
            ASSERT_TRUE(ProcessExists(worker)) << run.Log();
            if (shortage.freeDescriptors == 0) {
                // A descriptor the worker held for a moment (a name lookup) may have closed since.
                leaveFreeDescriptors(worker, 0);
            }
            auto client = std::make_unique<BrowserClient>(run.GetWsPort());
            if (client->IsOpen()) {
                served.push_back(std::move(client));
                continue;
            }
            // Until its next report the supervisor refuses by itself; the worker's own reason
            // is logged by then.
            refusedAsExpected = run.WaitForLog(shortage.workerLine, 3000);
        }
        ASSERT_TRUE(refusedAsExpected) << run.Log();
        if (shortage.freeDescriptors == 0) {
            // UndefinedBehaviorSanitizer reads the type of an object whose type is not in its
            // small cache through a pipe of its own; with no descriptor left that read fails,
            // it reports a bad type, no suppression holds, and the worker ends. So the sanitizer
            // builds' worker is left with none only for the hand-over; with a few it is still
            // far short of its spare ones while the checks below run.
            leaveFreeDescriptors(worker, kFewFreeDescriptors);
        }
        EXPECT_TRUE(run.WaitForLog("could not take the socket [", 5000)) << run.Log();
        const size_t passes = run.CountInLog("Current load=");
        EXPECT_TRUE(run.WaitForLog("Current load=", 10000, passes + 3));
        EXPECT_EQ(run.CountInLog("Marking Zombie"), 0u) << run.Log();
        EXPECT_EQ(run.GetLiveWorkers(), std::vector<uint32_t>{worker});
        for (const auto& client : served) {
            expectEchoAndInfo(*client);
        }

        ASSERT_EQ(::prlimit(static_cast<pid_t>(worker), RLIMIT_NOFILE, &before, nullptr), 0);
        EXPECT_TRUE(WaitUntil([&] { return BrowserClient(run.GetWsPort()).IsOpen(); }, 20000)) << run.Log();
        stopAndCheck(run);
    }
}

// The worker counts the descriptors it holds, not the number the new one got: once browsers
// have left, a hand-over lands in a low free number with many numbers above it, and the
// worker must still see that few are left.
TEST(RealWorkerTest, AWorkerShortOfDescriptorsRefusesAlsoIntoAFreedLowNumber)
{
    SupervisorRun run(kWorker, kOneWorkerShortOfDescriptors);
    const uint32_t worker = startOneWorkerToRunShort(run);
    ASSERT_NE(worker, 0u) << run.Log();
    std::vector<std::unique_ptr<BrowserClient>> served;
    for (int i = 0; i < 24; ++i) {
        served.push_back(std::make_unique<BrowserClient>(run.GetWsPort()));
        ASSERT_TRUE(served.back()->IsOpen()) << run.Log();
    }
    const rlim_t held = openDescriptors(worker);
    served.erase(served.begin(), served.begin() + 3); // the lowest numbers come free
    ASSERT_TRUE(WaitUntil([&] { return openDescriptors(worker) <= held - 3; }, 10000)) << openDescriptors(worker);

    // Fewer than the spare ones, but a few more than the hand-over itself takes: the sanitizer
    // builds' checks need a descriptor now and then.
    const rlimit before = leaveFreeDescriptors(worker, 12);
    BrowserClient next(run.GetWsPort());
    EXPECT_FALSE(next.IsOpen());
    EXPECT_TRUE(run.WaitForLog("stay spare for the browsers being served", 5000)) << run.Log();
    EXPECT_TRUE(run.WaitForLog("could not take the socket [", 5000)) << run.Log();
    for (const auto& client : served) {
        expectEchoAndInfo(*client);
    }
    ASSERT_EQ(::prlimit(static_cast<pid_t>(worker), RLIMIT_NOFILE, &before, nullptr), 0);
    stopAndCheck(run);
}

// An RTMP server on loopback that takes every connection and never answers: each browser's
// connect holds its socket.
class SilentRtmpServer {
public:
    SilentRtmpServer() : m_listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(m_listener.Get(), 64) == 0 &&
            ::getsockname(m_listener.Get(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            m_port = ntohs(address.sin_port);
        }
    }
    std::string Url() const { return "rtmp://127.0.0.1:" + std::to_string(m_port) + "/live"; }
    // Takes what has arrived; how many connections it holds.
    size_t Connections()
    {
        for (int taken; (taken = ::accept4(m_listener.Get(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            m_connections.emplace_back(taken);
        }
        return m_connections.size();
    }

private:
    UniqueFd m_listener;
    uint16_t m_port = 0;
    std::vector<UniqueFd> m_connections;
};

bool connectTo(BrowserClient& browser, const SilentRtmpServer& server)
{
    Json::Value connect;
    connect["type"] = "NCFunc";
    connect["method"] = "connect";
    connect["url"] = server.Url();
    return browser.Send(connect);
}

// Browsers come faster than they connect to their RTMP servers: those the worker takes still
// find room for their RTMP connections afterwards, and the spare descriptors stay free.
TEST(RealWorkerTest, BrowsersTakenBeforeTheyConnectLeaveTheSpareDescriptorsFree)
{
    constexpr rlim_t kSpareDescriptors = 16;
    SupervisorRun run(kWorker, kOneWorkerShortOfDescriptors);
    const uint32_t worker = startOneWorkerToRunShort(run);
    ASSERT_NE(worker, 0u) << run.Log();
    SilentRtmpServer server;
    // What the worker makes once and keeps: the name lookup of each WebSocket loop (it has at
    // most four, taken in turn) and, with the first RTMP connection, the network threads.
    std::vector<std::unique_ptr<BrowserClient>> first;
    for (int i = 0; i < 4; ++i) {
        first.push_back(std::make_unique<BrowserClient>(run.GetWsPort()));
        ASSERT_TRUE(first.back()->IsOpen()) << run.Log();
    }
    ASSERT_TRUE(connectTo(*first.front(), server));
    ASSERT_TRUE(WaitUntil([&] { return server.Connections() == 1; }, 10000)) << run.Log();

    const rlimit before = leaveFreeDescriptors(worker, kSpareDescriptors + 8);
    std::vector<std::unique_ptr<BrowserClient>> served;
    for (int i = 0; i < 30; ++i) {
        auto browser = std::make_unique<BrowserClient>(run.GetWsPort());
        if (!browser->IsOpen()) {
            break;
        }
        served.push_back(std::move(browser));
    }
    ASSERT_TRUE(run.WaitForLog("stay spare for the browsers being served", 5000)) << run.Log();
    EXPECT_FALSE(served.empty());
    for (const auto& browser : served) {
        EXPECT_TRUE(connectTo(*browser, server));
    }
    ASSERT_TRUE(WaitUntil([&] { return server.Connections() == served.size() + 1; }, 10000))
        << server.Connections() << " of " << served.size() + 1 << "\n"
        << run.Log();
    EXPECT_GE(freeDescriptors(worker), kSpareDescriptors) << served.size() << " browsers taken";
    ASSERT_EQ(::prlimit(static_cast<pid_t>(worker), RLIMIT_NOFILE, &before, nullptr), 0);
    stopAndCheck(run);
}

// A browser that sent its WebSocket upgrade request on a plain socket and waits for what
// comes back: the answer, or the end of the connection. One that holds its request back sends
// it without its final blank line, so that the worker waits for the rest, until Finish.
class UpgradingBrowser {
public:
    enum Request { kWhole, kHeldBack };

    explicit UpgradingBrowser(uint16_t port, Request request = kWhole)
        : m_socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                 "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                 "Sec-WebSocket-Version: 13\r\n";
        m_sent = ::connect(m_socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                 send(request == kWhole ? head + "\r\n" : head);
    }
    bool Sent() const { return m_sent; }
    // Sends the blank line that ends a held-back request.
    bool Finish() { return send("\r\n"); }
    // Reads what has come; true once the answer's head is complete or the connection ended.
    bool Learned()
    {
        receive();
        return m_ended || Answered();
    }
    bool Answered() const { return m_received.find("\r\n\r\n") != std::string::npos; }
    // Whether the connection has ended (what has come is read first).
    bool Ended()
    {
        receive();
        return m_ended;
    }
    // After a "101" answer: sends one text message (masked, as a browser must) and returns the
    // text of the next message; empty when none came within `timeoutMs`.
    std::string Call(const std::string& text, int timeoutMs = 15000)
    {
        const size_t head = m_received.find("\r\n\r\n");
        if (head == std::string::npos || m_received.rfind("HTTP/1.1 101", 0) != 0 || text.size() > 125) {
            return {};
        }
        m_received.erase(0, head + 4);
        const char mask[4] = {0x12, 0x34, 0x56, 0x78};
        std::string frame = {static_cast<char>(0x81), static_cast<char>(0x80 | text.size())};
        frame.append(mask, sizeof mask);
        for (size_t i = 0; i < text.size(); ++i) {
            frame += static_cast<char>(text[i] ^ mask[i % 4]);
        }
        std::string answer;
        const auto whole = [&] {
            receive();
            // The worker's short messages come unmasked in one frame: opcode, length, text.
            if (m_received.size() < 2 || static_cast<uint8_t>(m_received[1]) >= 126 ||
                m_received.size() < 2u + static_cast<uint8_t>(m_received[1])) {
                return false;
            }
            answer = m_received.substr(2, static_cast<uint8_t>(m_received[1]));
            return true;
        };
        return send(frame) && WaitUntil(whole, timeoutMs) ? answer : std::string();
    }

private:
    bool send(const std::string& bytes)
    {
        return ::send(m_socket.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    void receive()
    {
        char bytes[512];
        ssize_t got = 0;
        while (!m_ended && (got = ::recv(m_socket.Get(), bytes, sizeof bytes, MSG_DONTWAIT)) > 0) {
            m_received.append(bytes, static_cast<size_t>(got));
        }
        m_ended = m_ended || got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

    UniqueFd m_socket;
    bool m_sent = false;
    bool m_ended = false;
    std::string m_received;
};

// A worker that has stopped (SIGSTOP) answers no hand-over. The browsers given to it learn
// that their connection is closed as soon as the supervisor gives up on the hand-over, instead
// of waiting with nobody serving them; the others are served.
TEST(RealWorkerTest, BrowsersHandedToAStalledWorkerAreNotLeftWaiting)
{
    SupervisorRun run(kWorker, settings("MinUnderloadedCores=2\nMaxConnections=10\nMaxCoreCount=2"));
    ASSERT_TRUE(run.StartRunning()) << run.Log();
    ASSERT_TRUE(run.WaitForWorkerCount(2));
    const uint32_t stalled = run.GetLiveWorkers().front();
    ASSERT_EQ(::kill(static_cast<pid_t>(stalled), SIGSTOP), 0);
    std::vector<std::unique_ptr<UpgradingBrowser>> browsers;
    for (int i = 0; i < 8; ++i) {
        browsers.push_back(std::make_unique<UpgradingBrowser>(run.GetWsPort()));
        ASSERT_TRUE(browsers.back()->Sent());
    }
    auto waiting = [&browsers] {
        return std::count_if(browsers.begin(), browsers.end(), [](const auto& browser) { return !browser->Learned(); });
    };
    EXPECT_TRUE(WaitUntil([&] { return waiting() == 0; }, 30000)) << waiting() << " browsers still wait\n" << run.Log();
    // The stalled worker was given some of them, and the other one served the rest.
    EXPECT_GE(run.CountInLog("Marking Zombie for failed transfers"), 1u) << run.Log();
    EXPECT_GE(std::count_if(browsers.begin(), browsers.end(), [](const auto& browser) { return browser->Answered(); }),
              1);
    ::kill(static_cast<pid_t>(stalled), SIGCONT);
    stopAndCheck(run);
}

// A worker that stalled (SIGSTOP) becomes a zombie and takes a place under MaxCoreCount. While
// it stays stalled it is left alone. Once it runs again: with no browser (those handed to it
// meanwhile were given up) it is ended at once, and a new worker takes its place; with a
// browser it keeps serving it, and is ended once that browser has left.
TEST(RealWorkerTest, ARecoveredZombieEndsOnceItServesNoBrowser)
{
    for (const bool withBrowser : {false, true}) {
        SCOPED_TRACE(withBrowser ? "the zombie serves a browser until it leaves" : "the zombie serves no browser");
        SupervisorRun run(kWorker, settings("MinUnderloadedCores=2\nMaxConnections=10\nMaxCoreCount=2\n"
                                            "TerminateZombieDuration=120"));
        ASSERT_TRUE(run.StartRunning()) << run.Log();
        ASSERT_TRUE(run.WaitForWorkerCount(2));
        std::unique_ptr<BrowserClient> served;
        uint32_t stalled = run.GetLiveWorkers().front();
        if (withBrowser) {
            served = std::make_unique<BrowserClient>(run.GetWsPort());
            expectEchoAndInfo(*served);
            ASSERT_TRUE(run.WaitForLog("Transferred the socket [", 5000)) << run.Log();
            stalled = transferTargets(run).front();
        }
        ASSERT_EQ(::kill(static_cast<pid_t>(stalled), SIGSTOP), 0);
        std::vector<std::unique_ptr<UpgradingBrowser>> browsers;
        for (int i = 0; i < 8; ++i) {
            browsers.push_back(std::make_unique<UpgradingBrowser>(run.GetWsPort()));
            ASSERT_TRUE(browsers.back()->Sent());
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        // Hand-overs to the stalled worker end in time; it gets none of these browsers.
        const auto waiting = [&browsers] {
            return std::count_if(browsers.begin(), browsers.end(),
                                 [](const auto& browser) { return !browser->Learned(); });
        };
        ASSERT_TRUE(WaitUntil([&] { return waiting() == 0; }, 60000)) << waiting() << " browsers still wait\n"
                                                                      << run.Log();
        ASSERT_TRUE(run.WaitForLog("has become a Zombie!!!", 20000)) << run.Log();
        const size_t passes = run.CountInLog("Current load=");
        ASSERT_TRUE(run.WaitForLog("Current load=", 20000, passes + 3));
        EXPECT_TRUE(ProcessExists(stalled)) << "a stalled zombie has told nothing new";

        ASSERT_EQ(::kill(static_cast<pid_t>(stalled), SIGCONT), 0);
        auto recovered = std::chrono::steady_clock::now();
        if (withBrowser) {
            // Reports come every second: by now it has told several times that it serves one.
            const size_t since = run.CountInLog("Current load=");
            ASSERT_TRUE(run.WaitForLog("Current load=", 20000, since + 5));
            EXPECT_TRUE(ProcessExists(stalled));
            expectEchoAndInfo(*served);
            served.reset();
            recovered = std::chrono::steady_clock::now();
        }
        const bool ended = WaitUntil([&] { return !ProcessExists(stalled); }, 60000);
        std::cout << "The recovered zombie " << (ended ? "ended " : "still runs ")
                  << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - recovered)
                         .count()
                  << " ms after " << (withBrowser ? "its browser left" : "SIGCONT") << "\n";
        EXPECT_TRUE(ended) << run.Log();
        EXPECT_EQ(run.CountInLog("serves no browser as a Zombie; ending it"), 1u) << run.Log();
        // Its place is free again: the pool is back at two workers.
        EXPECT_TRUE(WaitUntil(
            [&] {
                const auto workers = run.GetLiveWorkers();
                return workers.size() == 2 && std::find(workers.begin(), workers.end(), stalled) == workers.end();
            },
            20000))
            << run.Log();
        stopAndCheck(run);
    }
}

// Waits for `count` more passes of the load monitor.
bool waitForPasses(SupervisorRun& run, size_t count)
{
    const size_t passes = run.CountInLog("Current load=");
    return run.WaitForLog("Current load=", static_cast<int>(20000 * count), passes + count);
}

// What a page's echo sends, and gets back unchanged.
const std::string kEchoText = R"({"method":"echo","type":"WSFunc","value":"held"})";

// Finishes each held-back upgrade request (none may have been cut before) and expects every
// browser to get its answer and then its echo.
void finishAndEcho(std::vector<std::unique_ptr<UpgradingBrowser>>& browsers)
{
    for (auto& browser : browsers) {
        EXPECT_FALSE(browser->Ended()) << "cut while its request was held back";
        EXPECT_TRUE(browser->Finish());
    }
    for (auto& browser : browsers) {
        EXPECT_TRUE(WaitUntil([&] { return browser->Learned(); }, 15000));
        EXPECT_EQ(browser->Call(kEchoText), kEchoText);
    }
}

// A worker counts every socket handed to it, those still in their upgrade too (the browsers
// here hold back the end of their requests, which the worker waits 30 s for). The first worker
// is full with four browsers, so four held sockets go to a second one that the hand-over
// launches for them. Were they not counted, it would be an idle worker beside the one
// underloaded worker that MinUnderloadedCores asks for (LoadPercent 200 keeps a full worker
// underloaded, so that the load monitor launches nothing itself): the cool-down leaves it
// alone, and once the requests are whole the browsers are served.
TEST(RealWorkerTest, AWorkerHoldingUpgradesIsNotCooledDown)
{
    SupervisorRun run(kWorker, settings("MinUnderloadedCores=1\nMaxConnections=4\nLoadPercent=200\nMaxCoreCount=2") +
                                   "CooldownPeriod=1000\n");
    ASSERT_TRUE(run.StartRunning()) << run.Log();
    ASSERT_TRUE(run.WaitForWorkerCount(1));
    std::vector<std::unique_ptr<BrowserClient>> served;
    for (int i = 0; i < 4; ++i) {
        served.push_back(std::make_unique<BrowserClient>(run.GetWsPort()));
        expectEchoAndInfo(*served.back());
    }
    ASSERT_TRUE(waitForPasses(run, 2)) << "the first worker's reports show its browsers";
    // The first waits for the worker launched for it; a worker not yet ready takes no other.
    std::vector<std::unique_ptr<UpgradingBrowser>> held;
    for (size_t i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<UpgradingBrowser>(run.GetWsPort(), UpgradingBrowser::kHeldBack));
        ASSERT_TRUE(held.back()->Sent());
        ASSERT_TRUE(run.WaitForLog("Transferred the socket [", 20000, served.size() + i + 1)) << run.Log();
    }
    const auto targets = transferTargets(run);
    ASSERT_EQ(targets.size(), 8u);
    const uint32_t holding = targets.back();
    EXPECT_NE(holding, targets.front());
    EXPECT_EQ(std::count(targets.begin() + 4, targets.end(), holding), 4) << run.Log();
    // Several cool-downs, each past CooldownPeriod for a worker that would seem idle.
    ASSERT_TRUE(waitForPasses(run, 6));
    EXPECT_EQ(run.CountInLog("forcefully terminated"), 0u) << run.Log();
    EXPECT_TRUE(ProcessExists(holding));
    finishAndEcho(held);
    stopAndCheck(run);
}

// A zombie that runs again still holds a socket handed to it before it stalled, in its upgrade:
// that is a browser it serves, so it is not ended until the socket has gone.
TEST(RealWorkerTest, ARecoveredZombieHoldingAnUpgradeIsEndedOnlyOnceItHasGone)
{
    SupervisorRun run(kWorker, settings("MinUnderloadedCores=2\nMaxConnections=10\nMaxCoreCount=2\n"
                                        "TerminateZombieDuration=120"));
    ASSERT_TRUE(run.StartRunning()) << run.Log();
    ASSERT_TRUE(run.WaitForWorkerCount(2));
    std::vector<std::unique_ptr<UpgradingBrowser>> held;
    held.push_back(std::make_unique<UpgradingBrowser>(run.GetWsPort(), UpgradingBrowser::kHeldBack));
    ASSERT_TRUE(held.back()->Sent());
    ASSERT_TRUE(run.WaitForLog("Transferred the socket [", 20000)) << run.Log();
    const uint32_t stalled = transferTargets(run).front();
    ASSERT_EQ(::kill(static_cast<pid_t>(stalled), SIGSTOP), 0);
    ASSERT_TRUE(run.WaitForLog("has become a Zombie!!!", 20000)) << run.Log();
    ASSERT_EQ(::kill(static_cast<pid_t>(stalled), SIGCONT), 0);
    // Reports come every second again: several of them tell of the socket.
    ASSERT_TRUE(waitForPasses(run, 5));
    EXPECT_TRUE(ProcessExists(stalled));
    EXPECT_EQ(run.CountInLog("serves no browser as a Zombie"), 0u) << run.Log();
    finishAndEcho(held);
    held.clear();
    EXPECT_TRUE(WaitUntil([&] { return !ProcessExists(stalled); }, 60000)) << run.Log();
    EXPECT_EQ(run.CountInLog("serves no browser as a Zombie; ending it"), 1u) << run.Log();
    stopAndCheck(run);
}

// A socket still in its upgrade is load, also once its worker has reported since the hand-over:
// the next browser goes to the other worker.
TEST(RealWorkerTest, AnUpgradeInProgressCountsAsLoad)
{
    SupervisorRun run(kWorker, settings("MinUnderloadedCores=2\nMaxConnections=10\nMaxCoreCount=2"));
    ASSERT_TRUE(run.StartRunning()) << run.Log();
    ASSERT_TRUE(run.WaitForWorkerCount(2));
    UpgradingBrowser held(run.GetWsPort(), UpgradingBrowser::kHeldBack);
    ASSERT_TRUE(held.Sent());
    ASSERT_TRUE(run.WaitForLog("Transferred the socket [", 20000)) << run.Log();
    ASSERT_TRUE(waitForPasses(run, 3)) << "the worker has reported since";
    BrowserClient browser(run.GetWsPort());
    expectEchoAndInfo(browser);
    ASSERT_TRUE(run.WaitForLog("Transferred the socket [", 5000, 2)) << run.Log();
    const auto targets = transferTargets(run);
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_NE(targets[0], targets[1]);
    EXPECT_FALSE(held.Ended());
    stopAndCheck(run);
}

// Plain TCP connections to `port`, opened one after the other as fast as they go.
std::vector<UniqueFd> connectBurst(uint16_t port, size_t count)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    std::vector<UniqueFd> connections;
    for (size_t i = 0; i < count; ++i) {
        UniqueFd connection(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(::connect(connection.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
            << "connection " << i << ": " << std::strerror(errno);
        connections.push_back(std::move(connection));
    }
    return connections;
}

// One way of refusing a connection as the log tells it: a line of its own for one connection,
// or a line with the count of those held back since the last line of that way.
struct RefusalLines {
    const char* way;
    std::function<size_t(const std::string& log)> ownLines;
    std::string heldBackLine; // followed by the count

    uint64_t HeldBack(const std::string& log, size_t* lines) const
    {
        uint64_t heldBack = 0;
        for (size_t at = log.find(heldBackLine); at != std::string::npos; at = log.find(heldBackLine, at + 1)) {
            heldBack += std::strtoull(log.c_str() + at + heldBackLine.size(), nullptr, 10);
            ++*lines;
        }
        return heldBack;
    }
};

constexpr size_t kMaxWaitingTransfers = NsSupervisor::CCalvaneManager::kMaxWaitingTransfers;
const std::string kCoreCouldNotTake = "could not take the socket [";
const std::string kTooManyWait = "connections wait for a transfer already; closing socket [";

const RefusalLines kRefusalWays[] = {
    {"no core could take it",
     [](const std::string& log) {
         return CountOccurrences(log, " Rejecting incoming connection!") - CountOccurrences(log, kCoreCouldNotTake);
     },
     "Incoming connections rejected as no core could take them: "},
    {"its core could not take it", [](const std::string& log) { return CountOccurrences(log, kCoreCouldNotTake); },
     "Incoming connections rejected as their core could not take the socket: "},
    {"too many wait for a transfer already", [](const std::string& log) { return CountOccurrences(log, kTooManyWait); },
     "Incoming connections closed as " + std::to_string(kMaxWaitingTransfers) + " wait for a transfer already: "},
};

// A burst of connections that the pool cannot serve (MaxCoreCount 1, MaxConnections 5): each
// way of refusing them writes about a line a second at most, and its lines with their counts
// tell of every connection. A healthy worker takes five and no core can take the rest; a
// stalled one holds up every transfer thread, so that beyond the connections waiting for a
// transfer the acceptor closes them at once.
TEST(RealWorkerTest, ABurstOfRefusedConnectionsIsLoggedAboutOnceASecondWithItsCount)
{
    const struct {
        const char* name;
        bool stalledWorker;
        size_t connections;
    } cases[] = {
        {"a healthy worker", false, 400},
        {"a stalled worker", true, kMaxWaitingTransfers + 400},
    };
    for (const auto& burst : cases) {
        SCOPED_TRACE(burst.name);
        // The test holds every connection, and the supervisor the waiting ones.
        rlimit descriptors{};
        ::getrlimit(RLIMIT_NOFILE, &descriptors);
        const rlim_t needed = burst.connections + 200;
        if (descriptors.rlim_cur < needed && descriptors.rlim_max >= needed) {
            descriptors.rlim_cur = needed;
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &descriptors), 0);
        }
        if (descriptors.rlim_cur < needed) {
            GTEST_SKIP() << "needs " << needed << " descriptors";
        }
        SupervisorRun run(kWorker, settings("MinUnderloadedCores=1\nMaxConnections=5\nMaxCoreCount=1"));
        ASSERT_TRUE(run.StartRunning()) << run.Log();
        ASSERT_TRUE(run.WaitForWorkerCount(1));
        const uint32_t worker = run.GetLiveWorkers().front();
        if (burst.stalledWorker) {
            ASSERT_EQ(::kill(static_cast<pid_t>(worker), SIGSTOP), 0);
        }
        const auto start = std::chrono::steady_clock::now();
        const auto connections = connectBurst(run.GetWsPort(), burst.connections);
        const auto told = [&run] {
            const std::string log = run.Log();
            uint64_t count =
                CountOccurrences(log, "Transferred the socket [") + CountOccurrences(log, "Transfer of socket     [");
            for (const auto& way : kRefusalWays) {
                size_t lines = 0;
                count += way.ownLines(log) + way.HeldBack(log, &lines);
            }
            return count;
        };
        EXPECT_TRUE(WaitUntil([&] { return told() >= burst.connections; }, 120000))
            << told() << " of " << burst.connections << " told\n"
            << run.Log();
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
        const std::string log = run.Log();
        EXPECT_EQ(told(), burst.connections);
        for (const auto& way : kRefusalWays) {
            size_t lines = way.ownLines(log);
            const uint64_t heldBack = way.HeldBack(log, &lines);
            std::cout << burst.name << ", " << burst.connections << " connections, " << way.way << ": " << lines
                      << " lines (" << heldBack << " held back) in " << seconds << " s\n";
            EXPECT_LE(lines, static_cast<size_t>(seconds) + 2) << way.way;
        }
        if (burst.stalledWorker) {
            ASSERT_EQ(::kill(static_cast<pid_t>(worker), SIGCONT), 0);
        }
        stopAndCheck(run);
    }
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

// "All Done" is the stop's last line: it follows the end of every worker, also of one that
// did not end by itself and had to be killed, and the counts of repeated lines still held back.
TEST(RealWorkerTest, AllDoneIsTheLastLineOfTheStop)
{
    for (const bool stalled : {false, true}) {
        SCOPED_TRACE(stalled ? "one worker stalled" : "both workers end");
        SupervisorRun run(kWorker, settings("MinUnderloadedCores=2\nMaxConnections=10\nMaxCoreCount=2") +
                                       "[authentication]\nusername=ops\npassword=secret\n");
        ASSERT_TRUE(run.StartRunning()) << run.Log();
        ASSERT_TRUE(run.WaitForWorkerCount(2));
        const auto workers = run.GetLiveWorkers();
        if (stalled) {
            ASSERT_EQ(::kill(static_cast<pid_t>(workers.front()), SIGSTOP), 0);
        }
        // The first refusal is logged at once, the second is held back into a count line.
        const std::string controlUrl = "http://127.0.0.1:" + std::to_string(run.GetControlPort()) + "/connDetails";
        for (int guess = 0; guess < 2; ++guess) {
            EXPECT_EQ(NsTest::Curl(run.GetFolder().string(), {"-u", "ops:wrong", controlUrl}).status, 401);
        }
        run.Signal(SIGTERM);
        EXPECT_EQ(run.WaitForExit(30000), 0) << run.Log();

        std::vector<std::string> lines;
        std::istringstream log(run.Log());
        for (std::string line; std::getline(log, line);) {
            if (!line.empty()) {
                lines.push_back(line);
            }
        }
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find("(info) : All Done"), std::string::npos) << run.Log();
        EXPECT_EQ(run.CountInLog("All Done"), 1u);
        const auto ends = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("ended with exit code 0") != std::string::npos ||
                   line.find("did not end within 5000ms of the stop; killing it") != std::string::npos;
        });
        EXPECT_EQ(static_cast<size_t>(ends), workers.size()) << run.Log();
        EXPECT_EQ(run.CountInLog("did not end within"), stalled ? 1u : 0u) << run.Log();
        EXPECT_EQ(run.CountInLog("Control requests refused for their credentials: "), 2u) << run.Log();
    }
}

} // namespace
