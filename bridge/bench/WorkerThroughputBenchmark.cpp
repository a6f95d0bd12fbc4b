// WebSocket frames per second through one real worker to N local browsers, each keeping a
// window of echo requests in flight (every frame crosses the hand-over socket, the session's
// read and write paths and the dispatcher), with the worker's processor time per
// client-second.

#include "WorkerHarness.h"

#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

using namespace NsBridgeTest;

namespace {

// The number of requests each browser writes before it reads any answer, so up to 16 per browser
// are in flight.
constexpr int kWindow = 16;

WorkerHarness& sharedWorker()
{
    // A function-local static: the worker starts on the first call and is shared by every run and
    // thread. Its start-up runs once even under concurrent calls. If it cannot start, the program
    // aborts.
    static std::unique_ptr<WorkerHarness> harness = [] {
        auto started = std::make_unique<WorkerHarness>("[Logging]\nlogLevel=3\n");
        if (!started->Start() || !started->WaitUntilReady()) {
            std::abort();
        }
        started->HandOverContinuously();
        return started;
    }();
    return *harness;
}

// User plus system time of a process, in seconds.
double processorSeconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // Starts after the last ')', so the first field read is field 3. The loop stops once field 15,
    // system time in clock ticks, has been read.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0;
    unsigned long long system = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) {
            user = std::stoull(field);
        } else if (index == 15) {
            system = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void EchoFramesThroughOneWorker(benchmark::State& state)
{
    WorkerHarness& harness = sharedWorker();
    // Each benchmark thread opens its own browser connection to the shared worker.
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket socket(context);
    socket.connect({boost::asio::ip::address_v4::loopback(), harness.GetBrowserPort()});
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> browser(std::move(socket));
    browser.handshake("127.0.0.1", "/");
    const std::string request = R"({"type":"WSFunc","method":"echo","payload":")" + std::string(200, 'x') + "\"}";

    // Shared by all threads. Only thread 0 writes them before its loop and reads them after it.
    static double processorAtStart = 0;
    static std::chrono::steady_clock::time_point wallAtStart;
    if (state.thread_index() == 0) {
        processorAtStart = processorSeconds(harness.GetPid());
        wallAtStart = std::chrono::steady_clock::now();
    }
    boost::beast::flat_buffer buffer;
    // Each iteration writes a full window and then reads 16 answers back, so items per iteration
    // are kWindow.
    for (auto _ : state) {
        for (int i = 0; i < kWindow; ++i) {
            browser.write(boost::asio::buffer(request));
        }
        for (int i = 0; i < kWindow; ++i) {
            buffer.clear();
            browser.read(buffer);
        }
    }
    state.SetItemsProcessed(state.iterations() * kWindow);
    if (state.thread_index() == 0) {
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallAtStart).count();
        const double processor = processorSeconds(harness.GetPid()) - processorAtStart;
        // CPU time divided by wall time and by the number of browser threads. For example, 2.4 s
        // of CPU over 3 s with 8 threads gives 0.1.
        state.counters["worker_cpu_s_per_client_s"] = processor / (wall * state.threads());
    }
    // A failed close is ignored.
    boost::beast::error_code ignored;
    browser.close(boost::beast::websocket::close_code::normal, ignored);
}

// Runs with 1, 8 and 32 browsers, each for at least 3 s of wall time.
BENCHMARK(EchoFramesThroughOneWorker)->Threads(1)->Threads(8)->Threads(32)->UseRealTime()->MinTime(3.0);

} // namespace
