// One real worker while N browsers send large JSON arrays to it without pause: another
// browser's echo round trip (p50 and p99, in milliseconds; the echo carries a padding of the
// given size), the worker's peak resident memory (VmHWM) and what it still holds a few seconds
// after the flood (VmRSS). Arguments: the number of flooding browsers, the size of each array
// in KiB and the echo's padding in KiB.
//
// BM_HitAndRun: browsers that each open a session, send four 4 MiB arrays without reading and
// reset the connection, again and again for a while; then the worker's resident memory and
// the CPU seconds it spends in 5 s, 20 s after the last of them. Arguments: the number of such
// browsers and the seconds they go on.

#include "WorkerHarness.h"

#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace NsBridgeTest;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

namespace {

constexpr auto kFloodTime = std::chrono::seconds(15);
constexpr auto kSettleTime = std::chrono::seconds(5);

class Browser {
public:
    explicit Browser(uint16_t port) : m_webSocket(m_context)
    {
        m_webSocket.next_layer().connect({asio::ip::address_v4::loopback(), port});
        m_webSocket.handshake("127.0.0.1", "/");
    }
    websocket::stream<asio::ip::tcp::socket>& Stream() { return m_webSocket; }

private:
    asio::io_context m_context;
    websocket::stream<asio::ip::tcp::socket> m_webSocket;
};

// A number from /proc/<pid>/status, in MiB.
double statusMebibytes(pid_t pid, const std::string& key)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key + ":", 0) == 0) {
            return std::stod(line.substr(key.size() + 1)) / 1024.0;
        }
    }
    return 0;
}

// CPU seconds (user and system) the process has used so far.
double cpuSeconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int index = 3; fields >> field && index <= 15; ++index) {
        if (index == 14 || index == 15) {
            ticks += std::stod(field);
        }
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string jsonArray(size_t bytes)
{
    std::string text = "[";
    while (text.size() + 3 < bytes) {
        text += "1,";
    }
    text += "1]";
    return text;
}

// A worker that logs warnings and worse and takes every browser that connects; null when it
// did not start.
std::unique_ptr<WorkerHarness> startQuietWorker()
{
    auto harness = std::make_unique<WorkerHarness>("[Logging]\nlogLevel=3\n");
    if (!harness->Start() || !harness->WaitUntilReady()) {
        return nullptr;
    }
    harness->HandOverContinuously();
    return harness;
}

void BM_EchoWhileBrowsersFlood(benchmark::State& state)
{
    const auto flooders = static_cast<size_t>(state.range(0));
    const std::string array = jsonArray(static_cast<size_t>(state.range(1)) * 1024);
    const std::string echo = R"({"type":"WSFunc","method":"echo","pad":")" +
                             std::string(static_cast<size_t>(state.range(2)) * 1024, 'p') + "\"}";
    for (auto _ : state) {
        const auto started = startQuietWorker();
        if (!started) {
            state.SkipWithError("the worker did not start");
            return;
        }
        WorkerHarness& harness = *started;
        Browser echoer(harness.GetBrowserPort());
        std::atomic<bool> stop{false};
        std::vector<std::unique_ptr<Browser>> floodingBrowsers;
        std::vector<std::thread> floods;
        for (size_t i = 0; i < flooders; ++i) {
            floodingBrowsers.push_back(std::make_unique<Browser>(harness.GetBrowserPort()));
            floods.emplace_back([&, browser = floodingBrowsers.back().get()] {
                boost::beast::error_code error;
                while (!stop.load() && !error) {
                    browser->Stream().write(asio::buffer(array), error);
                }
            });
        }
        std::vector<double> roundTrips;
        const auto end = std::chrono::steady_clock::now() + kFloodTime;
        while (std::chrono::steady_clock::now() < end) {
            const auto sent = std::chrono::steady_clock::now();
            echoer.Stream().write(asio::buffer(echo));
            boost::beast::flat_buffer answer;
            echoer.Stream().read(answer);
            roundTrips.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        stop.store(true);
        for (auto& browser : floodingBrowsers) {
            ::shutdown(browser->Stream().next_layer().native_handle(), SHUT_RDWR); // a waiting writer gives up
        }
        for (auto& flood : floods) {
            flood.join();
        }
        floodingBrowsers.clear();
        std::this_thread::sleep_for(kSettleTime);
        std::sort(roundTrips.begin(), roundTrips.end());
        state.counters["echoes"] = static_cast<double>(roundTrips.size());
        state.counters["p50_ms"] = roundTrips[roundTrips.size() / 2];
        state.counters["p99_ms"] = roundTrips[std::min(roundTrips.size() - 1, roundTrips.size() * 99 / 100)];
        state.counters["peak_rss_MiB"] = statusMebibytes(harness.GetPid(), "VmHWM");
        state.counters["rss_after_MiB"] = statusMebibytes(harness.GetPid(), "VmRSS");
    }
}

void BM_HitAndRun(benchmark::State& state)
{
    const auto browsers = static_cast<size_t>(state.range(0));
    const auto attack = std::chrono::seconds(state.range(1));
    const std::string array = jsonArray(4 * 1024 * 1024 - 16);
    // One client frame for it: FIN and text, a 64-bit length, mask bit with a zero key (the
    // payload then goes unchanged).
    std::string frame{'\x81', '\xff'};
    for (int shift = 56; shift >= 0; shift -= 8) {
        frame += static_cast<char>((array.size() >> shift) & 0xff);
    }
    frame += std::string(4, '\0') + array;
    for (auto _ : state) {
        const auto started = startQuietWorker();
        if (!started) {
            state.SkipWithError("the worker did not start");
            return;
        }
        WorkerHarness& harness = *started;
        std::atomic<size_t> sessions{0};
        const auto end = std::chrono::steady_clock::now() + attack;
        std::vector<std::thread> attackers;
        for (size_t i = 0; i < browsers; ++i) {
            attackers.emplace_back([&] {
                while (std::chrono::steady_clock::now() < end) {
                    try {
                        Browser browser(harness.GetBrowserPort());
                        const int socket = browser.Stream().next_layer().native_handle();
                        const timeval patience{2, 0}; // a worker that reads no more is left
                        ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof(patience));
                        for (int message = 0; message < 4; ++message) {
                            for (size_t sent = 0; sent < frame.size();) {
                                const ssize_t count =
                                    ::send(socket, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
                                if (count <= 0) {
                                    message = 4;
                                    break;
                                }
                                sent += static_cast<size_t>(count);
                            }
                        }
                        const linger reset{1, 0};
                        ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
                        sessions.fetch_add(1);
                    } catch (const std::exception&) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    }
                }
            });
        }
        for (auto& attacker : attackers) {
            attacker.join();
        }
        const double peak = statusMebibytes(harness.GetPid(), "VmHWM");
        std::this_thread::sleep_for(std::chrono::seconds(20));
        const double cpuBefore = cpuSeconds(harness.GetPid());
        std::this_thread::sleep_for(std::chrono::seconds(5));
        state.counters["sessions"] = static_cast<double>(sessions.load());
        state.counters["peak_rss_MiB"] = peak;
        state.counters["rss_20s_after_MiB"] = statusMebibytes(harness.GetPid(), "VmRSS");
        state.counters["cpu_s_in_5s_20s_after"] = cpuSeconds(harness.GetPid()) - cpuBefore;
    }
}

} // namespace

BENCHMARK(BM_EchoWhileBrowsersFlood)
    ->Args({0, 4096, 0})
    ->Args({1, 4096, 0})
    ->Args({6, 4096, 0})
    ->Args({1, 2600, 0})
    ->Args({3, 2600, 0})
    ->Args({10, 4096, 0})
    ->Args({10, 4096, 100})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

BENCHMARK(BM_HitAndRun)->Args({4, 30})->Iterations(1)->Unit(benchmark::kSecond);
