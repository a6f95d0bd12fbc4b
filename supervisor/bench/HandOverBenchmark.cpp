// Hand-overs through the supervisor to real workers: how many per second, and the time from
// a browser's connect (the supervisor's accept) to the first byte its worker sends back (the
// WebSocket handshake answer), as p50 and p99.

#include "supervisor/CalvaneManager.h"

#include "platform/LogLevel.h"

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace NsSupervisor;

namespace {

// Each connection sends this fixed handshake request; the first byte of its answer ends the
// timing.
constexpr const char* kUpgrade = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// One supervisor pool in this process with real workers, for the whole run.
class Pool {
public:
    // Makes a temp folder with a copy of the worker program and tries WebSocket base ports 47001,
    // 47008 and so on below 47100. The loop stops once a manager reports running. When one stops
    // itself instead, its runner is joined and the next port gets a new manager.
    Pool()
    {
        SetLogLevel(4);
        std::string pattern = fs::temp_directory_path().string() + "/calvane-bench-XXXXXX";
        // mkdtemp fills in the XXXXXX of pattern in place and returns that buffer.
        m_folder = ::mkdtemp(pattern.data());
        fs::copy_file(CORE_PROGRAM_PATH, m_folder / "CalvaneCore");
        MasterConfig config;
        config.nHealthCheckPort = 0; // a free port
        config.nMaxConnections = 20000; // the load counts hand-overs until the next report
        config.nMinUnderloadedCores = 2;
        config.nMaxCalvaneCores = 4;
        config.readynessTimeout = 20000;
        config.nWsAcceptorThreadCount = 5;
        for (uint16_t port = 47001; port < 47100 && !m_running.load(); port += 7) {
            config.nWSBasePort = port;
            config.nCoreBasePort = port + 1;
            m_manager = std::make_unique<CCalvaneManager>(config, m_folder.string() + "/");
            // Run blocks until the stop, so it runs on m_runner; its callback only sets m_running,
            // which the wait loop below polls every 10 ms.
            m_runner = std::thread([this] { m_manager->Run([this] { m_running.store(true); }); });
            while (!m_running.load() && !m_manager->IsStopping()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!m_running.load()) {
                m_runner.join();
            } else {
                m_port = port;
            }
        }
    }
    ~Pool()
    {
        // The stop comes first so Run returns and its thread can be joined before the manager is
        // destroyed and the folder removed.
        m_manager->RequestStop();
        m_runner.join();
        m_manager.reset();
        fs::remove_all(m_folder);
    }
    uint16_t Port() const { return m_port; }

private:
    fs::path m_folder;
    std::unique_ptr<CCalvaneManager> m_manager;
    std::thread m_runner;
    std::atomic<bool> m_running{false};
    uint16_t m_port = 0;
};

Pool& pool()
{
    // Starts on first use and lives for the whole run, shared by both registrations and every
    // benchmark thread.
    static Pool instance;
    return instance;
}

// Connect, ask for the upgrade, wait for the first answer byte; nanoseconds, or -1.
int64_t handOverOnce(uint16_t port)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // Timing starts before connect, so the figure covers the accept, the hand-over and the
    // worker's first byte. A failed connect or send, a 10 s poll timeout or a closed connection
    // leaves -1.
    const auto start = std::chrono::steady_clock::now();
    int64_t elapsed = -1;
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(socket, kUpgrade, std::char_traits<char>::length(kUpgrade), MSG_NOSIGNAL) > 0) {
        pollfd descriptor{socket, POLLIN, 0};
        char byte = 0;
        if (::poll(&descriptor, 1, 10000) == 1 && ::recv(socket, &byte, 1, 0) == 1) {
            elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                          .count();
        }
    }
    ::close(socket);
    return elapsed;
}

void BM_HandOver(benchmark::State& state)
{
    const uint16_t port = pool().Port();
    // Port 0 means no base port in the tried range came up running.
    if (port == 0) {
        state.SkipWithError("the supervisor did not start");
        return;
    }
    static std::mutex mutex;
    static std::vector<int64_t> latencies;
    // The static list is shared by the threads of a run. Thread 0 clears it at the start, and each
    // thread keeps its own samples and merges them under the lock at the end.
    if (state.thread_index() == 0) {
        std::lock_guard<std::mutex> lock(mutex);
        latencies.clear();
    }
    std::vector<int64_t> mine;
    int64_t failures = 0;
    for (auto _ : state) {
        const int64_t elapsed = handOverOnce(port);
        if (elapsed < 0) {
            ++failures;
        } else {
            mine.push_back(elapsed);
        }
    }
    // Every iteration counts as an item, failed ones included, so items per second is attempts per
    // second.
    state.SetItemsProcessed(state.iterations());
    // kAvgThreadsRate reports failures per second, averaged over the threads.
    state.counters["failed"] = benchmark::Counter(static_cast<double>(failures), benchmark::Counter::kAvgThreadsRate);
    std::lock_guard<std::mutex> lock(mutex);
    latencies.insert(latencies.end(), mine.begin(), mine.end());
    // Only thread 0 reports percentiles, from the samples merged by the time it holds the lock.
    if (state.thread_index() == 0 && !latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        auto percentile = [&](double p) {
            // Nearest rank without interpolation: the index is p·(n-1), truncated. With 1000
            // samples, p99 takes index 989. Dividing by 1000 turns nanoseconds into microseconds.
            return static_cast<double>(latencies[static_cast<size_t>(p * static_cast<double>(latencies.size() - 1))]) /
                   1000.0;
        };
        state.counters["p50_us"] = percentile(0.50);
        state.counters["p99_us"] = percentile(0.99);
    }
}
// Runs once with one client thread and once with four, timed in wall-clock time for at least 3 s
// each.
BENCHMARK(BM_HandOver)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_HandOver)->UseRealTime()->MinTime(3.0)->Threads(4);

} // namespace
