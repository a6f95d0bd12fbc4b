// Browser commands on the dispatcher thread, connect threads and the RTMP connections' own
// threads all meeting in the real worker process: the worker keeps answering and ends cleanly.
// (NetConnectionHandlerThreadsTest runs the same under ThreadSanitizer, in-process.)

#include "BrowserClient.h"
#include "JsonTesting.h"
#include "WorkerHarness.h"

#include "PeerProcess.h"

#include <gtest/gtest.h>

using NsBridgeTest::BrowserClient;
using NsBridgeTest::parseJson;
using NsBridgeTest::WorkerHarness;

namespace {

// The "connected" of the next info answer; statuses that come before it are passed over.
bool askInfoConnected(BrowserClient& browser)
{
    browser.SendText(R"({"type":"WSFunc","method":"info"})");
    for (auto message = browser.Read(); message; message = browser.Read()) {
        const Json::Value value = parseJson(message->bytes);
        if (value["method"].asString() == "info") {
            return value["connected"].asBool();
        }
    }
    return false;
}

} // namespace

TEST(BrowserRtmpThreads, ConnectCloseAndInfoWhileStatusesArrive)
{
    NsTest::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
    // The log is flushed every second for the check of its lines below.
    WorkerHarness harness("[Logging]\nlogLevel=0\nlogFlushInterval=1\n");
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
    // The last connect of all is the one that stays (the success seen first may be that of an
    // earlier connect: the info answers say when the last one is done).
    browser.SendText(connect);
    ASSERT_TRUE(NsBridgeTest::WaitFor([&] { return askInfoConnected(browser); }, std::chrono::seconds(30)));

    // A browser that leaves while its RTMP connect is under way.
    {
        BrowserClient leaving(harness);
        leaving.SendText(connect);
    }
    EXPECT_TRUE(harness.WaitForLog("CCalvaneServer::disconnectClient Disconnecting ConnectionId=1 "));
    EXPECT_TRUE(NsBridgeTest::WaitFor([&] { return askInfoConnected(browser); }, std::chrono::seconds(30)))
        << "the browser that left took the other one's connection";
    EXPECT_EQ(harness.Terminate(), 0) << harness.ReadLog();
}
