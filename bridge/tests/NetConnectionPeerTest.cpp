// A browser's RTMP connection through the real worker process: the browser is a WebSocket
// client handed over like the supervisor does it; the RTMP side is Debian's nginx with its RTMP
// module, or a server scripted with the SDK's own server side.

#include "BrowserClient.h"
#include "JsonTesting.h"
#include "RepeatedLines.h"
#include "RtmptFront.h"
#include "StalledPort.h"
#include "WorkerHarness.h"

#include "PeerProcess.h"
#include "ScriptedRtmpServer.h"
#include "TestCertificates.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

using NsBridgeTest::BrowserClient;
using NsBridgeTest::compactJson;
using NsBridgeTest::parseJson;
using NsBridgeTest::WorkerHarness;
using NsTest::NginxRtmpServer;
using NsTest::ScriptedRtmpServer;

namespace {

std::string connectText(const std::string& url, const std::string& params = "")
{
    return R"({"type":"NCFunc","method":"connect","url":")" + url + "\"" + (params.empty() ? "" : "," + params) + "}";
}

Json::Value readJson(BrowserClient& browser)
{
    const std::string text = browser.ReadText();
    try {
        return parseJson(text);
    } catch (const std::exception&) {
        ADD_FAILURE() << "not JSON: " << text;
        return Json::Value();
    }
}

std::string statusCode(const Json::Value& message)
{
    EXPECT_EQ(message["type"].asString(), "NCSink") << compactJson(message);
    EXPECT_EQ(message["method"].asString(), "onStatus") << compactJson(message);
    return message["status"]["code"].asString();
}

// The "info" answer: whatever the worker sent before it has arrived by then.
Json::Value askInfo(BrowserClient& browser)
{
    browser.SendText(R"({"type":"WSFunc","method":"info"})");
    return readJson(browser);
}

struct StartedWorker {
    explicit StartedWorker(const std::string& config = "") : harness(config)
    {
        started = harness.Start() && harness.WaitUntilReady();
    }
    WorkerHarness harness;
    bool started = false;
};

// A loopback port that refuses connections: bound, never listening, kept for the test.
class RefusingPort {
public:
    RefusingPort() : m_socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            m_port = ntohs(address.sin_port);
        }
    }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    ~RefusingPort() { ::close(m_socket); }
    int port() const { return m_port; }

private:
    int m_socket;
    int m_port = 0;
};

} // namespace

TEST(BrowserRtmpWithNginx, ConnectsThroughTheFilterInEitherEncodingAndClosesSilently)
{
    NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
    const std::string port = std::to_string(nginx.port());
    // The log is flushed every second, for the check of its lines below.
    StartedWorker worker("[AccessControl]\nRtmpFilterString=^rtmp://127\\.0\\.0\\.1:" + port +
                         "/\n[Logging]\nlogLevel=0\nlogFlushInterval=1\n");
    ASSERT_TRUE(worker.started);
    BrowserClient browser(worker.harness);

    // Another host is refused; the answer names the URL as sent, the log line without query.
    const std::string refused = "rtmp://localhost:" + port + "/live?ticket=secret";
    EXPECT_EQ(browser.Ask(connectText(refused)),
              R"({"description":")" + refused + R"(","method":"onError","status":"Not Allowed","type":"WSFunc"})");
    // So is a connect without a URL.
    EXPECT_EQ(browser.Ask(R"({"type":"NCFunc","method":"connect"})"),
              R"({"description":"","method":"onError","status":"Not Allowed","type":"WSFunc"})");

    // Each connect replaces the one before without a Closed for it.
    const struct {
        const char* params;
        int encoding;
    } cases[] = {{"", 3}, {R"("params":{"encoding":0,"ticket":"t","reconnection":true})", 0},
                 {R"("params":{"encoding":"3","swfUrl":"http://x/a.swf"})", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        browser.SendText(connectText(nginx.url(), c.params));
        const Json::Value status = readJson(browser);
        EXPECT_EQ(statusCode(status), "NetConnection.Connect.Success") << nginx.errorLog();
        EXPECT_EQ(status["status"]["encoding"].asInt(), c.encoding);
    }
    EXPECT_TRUE(askInfo(browser)["connected"].asBool());

    // "close" sends the browser nothing.
    browser.SendText(R"({"type":"NCFunc","method":"close"})");
    const Json::Value info = askInfo(browser);
    EXPECT_EQ(info["method"].asString(), "info") << compactJson(info);
    EXPECT_FALSE(info["connected"].asBool());

    EXPECT_TRUE(worker.harness.WaitForLog("rejected RTMP Connection to rtmp://localhost:" + port + "/live\n"))
        << worker.harness.ReadLog();
    EXPECT_EQ(worker.harness.ReadLog().find("secret"), std::string::npos);
}

// nginx reads the connect command for an application it lacks and drops the connection, now and
// then before the worker's connecting thread is done starting the handshake: every browser hears
// of it at once, not when the connect command's answer is given up on 30 s later.
TEST(BrowserRtmpWithNginx, BrowsersConnectingToAnApplicationNginxLacksHearOfTheDropAtOnce)
{
    NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
    StartedWorker worker;
    ASSERT_TRUE(worker.started);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("browser " + std::to_string(round));
        BrowserClient browser(worker.harness);
        browser.SendText(connectText(nginx.url("nosuchapp")));
        const std::string text = browser.ReadText(std::chrono::seconds(5));
        ASSERT_NE(text, "<nothing>") << "no status within 5 s";
        EXPECT_EQ(statusCode(parseJson(text)), "NetConnection.Connect.Closed") << text;
    }
}

TEST(BrowserRtmpWithNginx, ClosedPortFailsAndTlsAndTunnelConnect)
{
    const auto& certificates = NsTest::certificates();
    ASSERT_TRUE(certificates.ready());
    NginxRtmpServer nginx(
        NginxRtmpServer::Options::withTls(certificates.path("right.pem"), certificates.path("right.key")));
    ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
    const auto rtmpt = NsBridgeTest::StartRtmptFront(nginx.port());
    ASSERT_TRUE(rtmpt->ready());
    // The worker trusts the test authority through OpenSSL's default store.
    ::setenv("SSL_CERT_FILE", certificates.path("ca.pem").c_str(), 1);
    StartedWorker worker;
    ::unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(worker.started);
    BrowserClient browser(worker.harness);

    RefusingPort closed;
    browser.SendText(connectText("rtmp://127.0.0.1:" + std::to_string(closed.port()) + "/live"));
    EXPECT_EQ(statusCode(readJson(browser)), "NetConnection.Connect.Failed");

    for (const std::string& url : {nginx.tlsUrl("localhost"), rtmpt->url("live")}) {
        SCOPED_TRACE(url);
        browser.SendText(connectText(url));
        EXPECT_EQ(statusCode(readJson(browser)), "NetConnection.Connect.Success") << nginx.errorLog();
    }
}

TEST(BrowserRtmpWithScriptedServer, CallsResultsServerCallsRefusalAndServerClose)
{
    using NsTest::encode;
    auto server = ScriptedRtmpServer::start([](ScriptedRtmpServer& server, const CommandFormat& command) {
        if (command.m_name == "connect") {
            server.answerConnect(0);
        } else if (command.m_name == "add") {
            server.answer(command.m_transactionId, kCommandResponseResult, encode(3.0));
        } else if (command.m_name == "fail") {
            server.answer(command.m_transactionId, kCommandResponseError, encode(std::string("no")));
        } else if (command.m_name == "notifyMe") {
            // (x, null, 2)
            server.callClient("notify", NsTest::hex("02 00 01 78 05 00 40 00 00 00 00 00 00 00"), nullptr);
        }
    });
    StartedWorker worker;
    ASSERT_TRUE(worker.started);
    BrowserClient browser(worker.harness);
    browser.SendText(connectText(server->url()));
    ASSERT_EQ(statusCode(readJson(browser)), "NetConnection.Connect.Success");

    const auto call = [](const std::string& method, const std::string& extra) {
        return R"({"type":"NCFunc","method":"call","method-name":")" + method + "\"" + extra + "}";
    };
    EXPECT_EQ(browser.Ask(call("add", R"(,"responderId":"r1","params":[1,2])")),
              R"({"method":"onResponder","params":{"arg_0":3.0},"responderId":"r1","responseType":"result","type":"NCSink"})");
    EXPECT_EQ(browser.Ask(call("fail", R"(,"responderId":"r2")")),
              R"({"method":"onResponder","params":{"arg_0":"no"},"responderId":"r2","responseType":"error","type":"NCSink"})");
    // Never answered, and a call without responderId: nothing reaches the browser.
    browser.SendText(call("silent", R"(,"responderId":"r3")"));
    browser.SendText(call("add", R"(,"params":[5000000000])"));
    EXPECT_EQ(askInfo(browser)["method"].asString(), "info");

    EXPECT_EQ(browser.Ask(call("notifyMe", "")),
              R"({"command":"notify","method":"onCommand","params":{"arg_0":"x","arg_1":null,"arg_2":2.0},"type":"NCSink"})");

    // The server goes away.
    ASSERT_TRUE(server->accepted());
    server->accepted()->close(true);
    EXPECT_EQ(statusCode(readJson(browser)), "NetConnection.Connect.Closed");
    EXPECT_FALSE(askInfo(browser)["connected"].asBool());

    // A server that answers the connect with _error.
    auto refusing = ScriptedRtmpServer::start([](ScriptedRtmpServer& server, const CommandFormat& command) {
        if (command.m_name == "connect") {
            server.answerConnect(1);
        }
    });
    browser.SendText(connectText(refusing->url()));
    EXPECT_EQ(statusCode(readJson(browser)), "NetConnection.Connect.Rejected");
    EXPECT_FALSE(askInfo(browser)["connected"].asBool());
    const auto received = server->received();
    EXPECT_EQ(received, (std::vector<std::string>{"connect", "add", "fail", "silent", "add", "notifyMe"}));
}

TEST(BrowserRtmpLog, CredentialsAndQueriesOfUrlsStayOutOfTheLog)
{
    RefusingPort closed;
    const std::string hostAndPath = "127.0.0.1:" + std::to_string(closed.port()) + "/live";
    const std::string url = "rtmp://viewer:hunter2@" + hostAndPath + "?ticket=t0ken";
    const std::string logging = "[Logging]\nlogLevel=0\nlogFlushInterval=1\n";
    const struct {
        std::string config;
        std::string reply;   // part of the browser's answer
        std::string logLine; // what the log shows of the URL
    } cases[] = {
        // The filter refuses a URL with user information.
        {"[AccessControl]\nRtmpFilterString=127\n" + logging, R"("status":"Not Allowed")",
         "rejected RTMP Connection to rtmp://" + hostAndPath + "\n"},
        // Without a filter the connect is tried (and fails: the SDK takes no user information).
        {logging, "NetConnection.Connect.Failed", "Creating RTMP Connection to rtmp://" + hostAndPath + " Reconnection:0\n"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.config);
        StartedWorker worker(testCase.config);
        ASSERT_TRUE(worker.started);
        BrowserClient browser(worker.harness);
        browser.SendText(connectText(url));
        const std::string reply = browser.ReadText();
        EXPECT_NE(reply.find(testCase.reply), std::string::npos) << reply << worker.harness.ReadLog();
        browser.SendText(R"({"type":"NCFunc","method":"close"})");
        EXPECT_EQ(askInfo(browser)["method"].asString(), "info");
        EXPECT_TRUE(worker.harness.WaitForLog(testCase.logLine)) << worker.harness.ReadLog();
        const std::string log = worker.harness.ReadLog();
        EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
        EXPECT_EQ(log.find("t0ken"), std::string::npos) << log;
    }
}

TEST(BrowserRtmpWithoutFilter, AUrlTheSdkCannotUseFailsTheConnect)
{
    StartedWorker worker;
    ASSERT_TRUE(worker.started);
    BrowserClient browser(worker.harness);
    for (const char* url : {"rtmp://127.0.0.1:70000/live", "gopher://127.0.0.1/live", "rtmp://u:p@127.0.0.1:1/live",
                            "not a url"}) {
        SCOPED_TRACE(url);
        browser.SendText(connectText(url));
        const Json::Value status = readJson(browser);
        EXPECT_EQ(statusCode(status), "NetConnection.Connect.Failed");
        EXPECT_EQ(status["status"]["type"].asString(), "error");
        EXPECT_FALSE(askInfo(browser)["connected"].asBool());
    }
    browser.SendText(R"({"type":"NCFunc","method":"connect"})");
    EXPECT_EQ(statusCode(readJson(browser)), "NetConnection.Connect.Failed") << "without a URL";
}

// Browsers that retry a connect the server refuses: the SDK's connect error and the worker's
// status line are each written about once a second, and the counts of those held back tell of
// every failure, the last within about a second although nothing follows.
TEST(BrowserRtmpWithoutFilter, RepeatedFailedConnectsAreLoggedAboutOnceASecond)
{
    StartedWorker worker;
    ASSERT_TRUE(worker.started);
    RefusingPort closed;
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(closed.port()) + "/live";
    constexpr uint64_t kBrowsers = 4;
    constexpr uint64_t kTries = 25;
    std::vector<std::unique_ptr<BrowserClient>> browsers;
    for (uint64_t i = 0; i < kBrowsers; ++i) {
        browsers.push_back(std::make_unique<BrowserClient>(worker.harness));
    }
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t attempt = 0; attempt < kTries; ++attempt) {
        for (auto& browser : browsers) {
            browser->SendText(connectText(url));
        }
        for (auto& browser : browsers) {
            EXPECT_EQ(statusCode(readJson(*browser)), "NetConnection.Connect.Failed");
        }
    }
    const struct {
        std::string fullLine;
        std::string countBefore;
        std::string countAfter;
    } kinds[] = {
        {"Encounted error: 111 while connecting to the remote server",
         "SDK lines held back: ", " from StreamConnection.cpp:"},
        {"RTMP Connection status code: \"NetConnection.Connect.Failed\"",
         "RTMP Connection status lines held back: ", " since the last such line\n"},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.fullLine);
        const auto read = [&] {
            return NsBridgeTest::ReadRepeatedLines(worker.harness.ReadLog(), kind.fullLine, kind.countBefore,
                                                   kind.countAfter);
        };
        EXPECT_TRUE(NsBridgeTest::WaitFor([&] { return read().told >= kBrowsers * kTries; }, std::chrono::seconds(15)))
            << worker.harness.ReadLog();
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
        const auto found = read();
        EXPECT_EQ(found.told, kBrowsers * kTries);
        EXPECT_LE(found.lines, static_cast<uint64_t>(seconds) + 2) << worker.harness.ReadLog();
    }
}

// The details region holds 250 bytes a connection: long urls, escaped in the JSON, are cut
// until the report fits, and a url the filter refused is never shown.
TEST(BrowserRtmpLoadReport, LongUrlsNeverKeepTheReportFromFitting)
{
    StartedWorker worker("[LoadControl]\nMaxConnections=2\n[AccessControl]\nRtmpFilterString=127\\.0\\.0\\.1\n");
    ASSERT_TRUE(worker.started);
    RefusingPort closed;
    std::string url = "rtmp://127.0.0.1:" + std::to_string(closed.port()) + "/live/";
    for (int letter = 0; letter < 150; ++letter) {
        url += "\xc3\xa9"; // each written as \u00e9
    }
    BrowserClient kept(worker.harness);
    BrowserClient refused(worker.harness);
    for (BrowserClient* browser : {&kept, &refused}) {
        browser->SendText(connectText(url));
        EXPECT_EQ(statusCode(readJson(*browser)), "NetConnection.Connect.Failed");
    }
    refused.SendText(connectText("rtmp://10.0.0.1/secret"));
    EXPECT_EQ(readJson(refused)["status"].asString(), "Not Allowed");

    // A report built after all of it.
    const auto written = worker.harness.WaitForLoadReportBuiltAfterNow();
    ASSERT_TRUE(written);
    const std::string& details = written->details;
    const Json::Value report = parseJson(details);
    ASSERT_EQ(report["cC"].asUInt(), 2u) << details;
    std::vector<std::string> shown;
    for (const Json::Value& connection : report["c"]) {
        shown.push_back(connection["url"].asString());
        EXPECT_EQ(url.rfind(shown.back(), 0), 0u) << details; // a head of the url, whole characters
    }
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown.front(), "") << details;
    EXPECT_EQ(shown.back().rfind("rtmp://127.0.0.1:", 0), 0u) << details;
    EXPECT_EQ(worker.harness.ReadLog().find("Could not write Connection details"), std::string::npos);
}

TEST(BrowserRtmpStall, ConnectsInARowToAHangingHostHoldUpNeitherALaterConnectNorAnotherBrowser)
{
    auto server = ScriptedRtmpServer::start([](ScriptedRtmpServer& server, const CommandFormat& command) {
        if (command.m_name == "connect") {
            server.answerConnect(0);
        }
    });
    std::optional<NsBridgeTest::StalledPort> stalled(std::in_place);
    const std::string hanging = connectText("rtmp://127.0.0.1:" + std::to_string(stalled->port()) + "/live");
    StartedWorker worker;
    ASSERT_TRUE(worker.started);
    BrowserClient busy(worker.harness);
    BrowserClient other(worker.harness);

    busy.SendText(hanging);
    ASSERT_TRUE(worker.harness.WaitForLog("Timing :: NsKelCalvane::NsAmf::getSerializedUserArguments")) << worker.harness.ReadLog();
    // The connect that follows does not wait for the hanging one.
    busy.SendText(connectText(server->url()));
    EXPECT_EQ(statusCode(readJson(busy)), "NetConnection.Connect.Success");

    // More hanging connects than may be under way: the one past the limit is refused at once.
    // Each is sent once the one before has reached its connect call (a connect superseded
    // before then ends at once).
    const std::string inConnect = "Timing :: NsKelCalvane::NsAmf::getSerializedUserArguments";
    const auto occurrences = [&](const std::string& text) {
        const std::string log = worker.harness.ReadLog();
        size_t found = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            ++found;
        }
        return found;
    };
    int sent = 0;
    while (sent < 6 && occurrences("connects are under way") == 0) {
        const size_t connecting = occurrences(inConnect);
        busy.SendText(hanging);
        ++sent;
        ASSERT_TRUE(NsBridgeTest::WaitFor(
            [&] { return occurrences(inConnect) > connecting || occurrences("connects are under way") > 0; },
            std::chrono::seconds(15)))
            << worker.harness.ReadLog();
    }
    EXPECT_LE(sent, 5);
    const Json::Value refused = readJson(busy);
    EXPECT_EQ(statusCode(refused), "NetConnection.Connect.Failed");
    EXPECT_EQ(refused["status"]["type"].asString(), "error");
    EXPECT_NE(refused["status"]["description"].asString().find("Too many connects"), std::string::npos)
        << compactJson(refused);

    other.SendText(R"({"type":"WSFunc","method":"echo"})");
    EXPECT_EQ(other.ReadText(std::chrono::seconds(10)), R"({"method":"echo","type":"WSFunc"})");
    // Whatever else came before the info answer is a refusal too.
    busy.SendText(R"({"type":"WSFunc","method":"info"})");
    for (Json::Value reply = readJson(busy); reply["method"].asString() != "info"; reply = readJson(busy)) {
        ASSERT_EQ(statusCode(reply), "NetConnection.Connect.Failed");
    }
    // The port goes: the hanging connects return, so the worker may end.
    stalled.reset();
}

TEST(BrowserRtmpStall, ACloseDuringAHangingConnectHoldsUpNoOtherBrowser)
{
    std::optional<NsBridgeTest::StalledPort> stalled(std::in_place);
    StartedWorker worker;
    ASSERT_TRUE(worker.started);
    BrowserClient waiting(worker.harness);
    BrowserClient other(worker.harness);
    waiting.SendText(connectText("rtmp://127.0.0.1:" + std::to_string(stalled->port()) + "/live"));
    ASSERT_TRUE(worker.harness.WaitForLog("Timing :: NsKelCalvane::NsAmf::getSerializedUserArguments")) << worker.harness.ReadLog();
    waiting.SendText(R"({"type":"NCFunc","method":"close"})");
    ASSERT_TRUE(worker.harness.WaitForLog("type=NCFunc method=close")) << worker.harness.ReadLog();
    // The hanging connect lasts far longer than this wait.
    other.SendText(R"({"type":"WSFunc","method":"echo"})");
    EXPECT_EQ(other.ReadText(std::chrono::seconds(10)), R"({"method":"echo","type":"WSFunc"})");
    EXPECT_FALSE(askInfo(waiting)["connected"].asBool());
    // The port goes: the next SYN is refused and the connect returns, so the worker may end.
    stalled.reset();
}
