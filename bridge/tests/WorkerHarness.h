#pragma once
// Plays the supervisor for end-to-end tests of the real CalvaneCore: it makes the command
// pipe and the load-report region, starts the worker (its pipe end at descriptor 3, a fresh
// core id, -m naming this process), accepts browser connections on a loopback port and hands
// each over with kTransferSocket. The worker runs from a folder of its own with the given
// config.ini; -b sends its log to a file there.

#include "platform/CommPipe.h"
#include "platform/SharedMemory.h"
#include "platform/UniqueFd.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace NsBridgeTest {

struct LoadReport {
    uint64_t tick = 0;
    uint64_t connectionCount = 0;
    std::string details;
};

class WorkerHarness {
public:
    static constexpr uint32_t kMaxConnections = 50;

    // `config` is the text of config.ini ([Logging] logLevel=0 and a flush every second unless
    // it has a [Logging] section).
    explicit WorkerHarness(const std::string& config = "", bool createSharedMemory = true);
    ~WorkerHarness();

    // Starts the worker; false when it could not be spawned.
    bool Start();
    // Waits until the first load report is written.
    bool WaitUntilReady(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // The loopback port browsers connect to.
    uint16_t GetBrowserPort() const { return m_browserPort; }
    // Accepts the next browser connection and hands it to the worker; the worker's answer.
    bool HandOverNext(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Hands over every connection that arrives, on a thread of its own, until the harness goes.
    void HandOverContinuously();
    // Sends one command with an optional descriptor attached; the worker's answer.
    bool SendCommand(uint32_t command, const std::string& payload, int descriptor = -1);

    // SIGTERM, then the exit code (empty when the worker did not end in time).
    std::optional<int> Terminate(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::optional<int> WaitForExit(std::chrono::milliseconds timeout);
    pid_t GetPid() const { return m_pid; }
    const std::string& GetCoreId() const { return m_coreId; }

    std::string ReadLog() const;
    // Waits until the log holds `text`.
    bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
    std::optional<LoadReport> ReadLoadReport() const;
    // The first report whose details were built after this call, waiting up to `timeout` for
    // each of two heads; empty when one did not come in time.
    // A pass writes its head before it builds its details, so a head can be newer than the
    // details beside it: the details are fresh once the head has moved on twice.
    std::optional<LoadReport>
    WaitForLoadReportBuiltAfterNow(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // Tick and connection count read without the region's lock (no details): for tests under
    // ThreadSanitizer, which cannot follow a lock shared with another process.
    LoadReport PeekLoadReportHead() const;

private:
    std::string m_folder;
    std::string m_coreId;
    std::shared_ptr<CSharedMemory> m_sharedMemory;
    std::unique_ptr<CCommPipe> m_pipe;
    UniqueFd m_workerEnd;
    UniqueFd m_listener;
    uint16_t m_browserPort = 0;
    pid_t m_pid = -1;
    std::optional<int> m_exitCode;
    std::atomic<bool> m_stopHandingOver{false};
    std::thread m_handOverThread;
};

// Runs the worker binary with these arguments from a fresh folder holding `config`; waits for
// its exit code and returns it with its standard output and error.
struct ProgramRun {
    std::optional<int> exitCode;
    std::string output;
};
ProgramRun RunWorkerToExit(const std::vector<std::string>& arguments, const std::string& config,
                           std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A fresh folder below the test build folder (same file system as the worker binary).
std::string MakeRunFolder();
// How often `part` occurs in `text` (for instance a line in the worker's log).
inline size_t CountOccurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Polls `condition` every 10 ms until it holds or the time is up.
template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace NsBridgeTest
