// Many browsers handed over at once while the worker's echo threads send to all of them.

#include "BrowserClient.h"
#include "WorkerHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace NsBridgeTest;
using namespace std::chrono_literals;

TEST(ParallelHandOverTest, TwoHundredBrowsersEchoInParallel)
{
    WorkerHarness harness;
    ASSERT_TRUE(harness.Start());
    ASSERT_TRUE(harness.WaitUntilReady());
    // The browser connections below are made while the harness's continuous hand-over runs.
    harness.HandOverContinuously();
    // 8 threads of 25 browsers each makes 200 browsers, and every one of them must finish for the
    // first expectation to hold.
    constexpr int kThreads = 8;
    constexpr int kBrowsersPerThread = 25;
    std::atomic<int> complete{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread opens its browsers one after another, and each browser has its own
        // io_context and socket. A failed handshake skips that browser, so it is missing from
        // `complete` and the final count fails.
        threads.emplace_back([&] {
            for (int b = 0; b < kBrowsersPerThread; ++b) {
                boost::asio::io_context context;
                boost::asio::ip::tcp::socket socket(context);
                socket.connect({boost::asio::ip::address_v4::loopback(), harness.GetBrowserPort()});
                boost::beast::websocket::stream<boost::asio::ip::tcp::socket> browser(std::move(socket));
                boost::beast::error_code error;
                browser.handshake("127.0.0.1", "/", error);
                if (error) {
                    continue;
                }
                browser.write(boost::asio::buffer(std::string(R"({"type":"WSFunc","method":"echoThreaded","echoCount":5})")),
                              error);
                int copies = 0;
                // `copies` is incremented even after a failed read, so a failure on the fifth read
                // still leaves it at 5. The check below therefore needs both `!error` and `copies
                // == 5`.
                for (; copies < 5 && !error; ++copies) {
                    boost::beast::flat_buffer buffer;
                    browser.read(buffer, error);
                }
                if (!error && copies == 5) {
                    complete.fetch_add(1);
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(complete.load(), kThreads * kBrowsersPerThread);
    // Every browser stream was destroyed at the end of its iteration, so the load report should
    // fall to zero connections within 20 s.
    EXPECT_TRUE(WaitFor([&] { return harness.PeekLoadReportHead().connectionCount == 0; }, 20s));
    // On failure, only the last 6000 characters of the worker log are printed.
    EXPECT_EQ(harness.Terminate(60s), std::optional<int>(0)) << harness.ReadLog().substr(harness.ReadLog().size() > 6000 ? harness.ReadLog().size() - 6000 : 0);
}
