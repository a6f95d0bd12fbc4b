// Browser commands on the dispatcher thread, connect threads and the RTMP connections' own
// threads all meeting in one worker process; built with ThreadSanitizer in the thread build,
// where a race makes the worker's exit code non-zero.

#include "BrowserClient.h"
#include "JsonTesting.h"
#include "WorkerHarness.h"

#include "PeerProcess.h"

#include <gtest/gtest.h>

using NsBridgeTest::BrowserClient;
using NsBridgeTest::parseJson;
using NsBridgeTest::WorkerHarness;

namespace {

bool askInfoConnected(BrowserClient& browser)
{
    browser.SendText(R"({"type":"WSFunc","method":"info"})");
    return parseJson(browser.ReadText())["connected"].asBool();
}

} // namespace

TEST(BrowserRtmpThreads, ConnectCloseAndInfoWhileStatusesArrive)
{
    NsTest::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
    WorkerHarness harness;
    ASSERT_TRUE(harness.Start() && harness.WaitUntilReady());
    const std::string connect = R"({"type":"NCFunc","method":"connect","url":")" + nginx.url() + "\"}";
    const std::string close = R"({"type":"NCFunc","method":"close"})";
    const std::string info = R"({"type":"WSFunc","method":"info"})";
    BrowserClient browser(harness);
    int infoSent = 0;
    for (int round = 0; round < 20; ++round) {
        browser.SendText(connect);
        browser.SendText(connect);
        browser.SendText(info);
        ++infoSent;
        if (round % 3 == 2) {
            browser.SendText(close);
        }
    }
    // Every info is answered; statuses of replaced connections may or may not come before.
    int infoAnswered = 0;
    while (infoAnswered < infoSent) {
        const auto message = browser.Read();
        ASSERT_TRUE(message) << "worker stopped answering";
        const Json::Value value = parseJson(message->bytes);
        if (value["method"].asString() == "info") {
            ++infoAnswered;
        } else {
            EXPECT_EQ(value["method"].asString(), "onStatus") << message->bytes;
            EXPECT_NE(value["status"]["code"].asString(), "NetConnection.Connect.Closed") << message->bytes;
        }
    }
    // The last connect of all is the one that stays.
    browser.SendText(connect);
    std::string code;
    while (code != "NetConnection.Connect.Success") {
        const auto message = browser.Read();
        ASSERT_TRUE(message);
        code = parseJson(message->bytes)["status"]["code"].asString();
    }

    // A browser that leaves while its RTMP connect is under way.
    const auto connections = [&] {
        const auto report = harness.ReadLoadReport();
        return report ? report->connectionCount : 0;
    };
    {
        BrowserClient leaving(harness);
        leaving.SendText(connect);
        ASSERT_TRUE(NsBridgeTest::WaitFor([&] { return connections() == 2; }, std::chrono::seconds(10)));
    }
    ASSERT_TRUE(NsBridgeTest::WaitFor([&] { return connections() == 1; }, std::chrono::seconds(10)));
    EXPECT_TRUE(askInfoConnected(browser));
    EXPECT_EQ(harness.Terminate(), 0) << harness.ReadLog();
}
