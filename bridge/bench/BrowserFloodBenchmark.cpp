// One real worker while N browsers send large JSON arrays to it without pause: another
// browser's echo round trip (p50 and p99, in milliseconds), the worker's peak resident memory
// (VmHWM) and what it still holds a few seconds after the flood (VmRSS). Arguments: the number
// of flooding browsers and the size of each array in KiB.

#include "WorkerHarness.h"

#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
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

std::string jsonArray(size_t bytes)
{
    std::string text = "[";
    while (text.size() + 3 < bytes) {
        text += "1,";
    }
    text += "1]";
    return text;
}

void BM_EchoWhileBrowsersFlood(benchmark::State& state)
{
    const auto flooders = static_cast<size_t>(state.range(0));
    const std::string array = jsonArray(static_cast<size_t>(state.range(1)) * 1024);
    for (auto _ : state) {
        WorkerHarness harness("[Logging]\nlogLevel=3\n");
        if (!harness.Start() || !harness.WaitUntilReady()) {
            state.SkipWithError("the worker did not start");
            return;
        }
        harness.HandOverContinuously();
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
        const std::string echo = R"({"type":"WSFunc","method":"echo"})";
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

} // namespace

BENCHMARK(BM_EchoWhileBrowsersFlood)
    ->Args({0, 4096})
    ->Args({1, 4096})
    ->Args({6, 4096})
    ->Args({1, 2600})
    ->Args({3, 2600})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
