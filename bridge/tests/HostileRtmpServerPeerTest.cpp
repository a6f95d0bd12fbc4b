// A browser's RTMP connection through the real worker to a server that misbehaves on purpose: it
// answers the connect and then never reads again (alone, or with another browser's server that
// does the same, against the worker's bound on all connections), or answers it with text made
// to forge log lines. The server is a raw socket peer that the test drives byte by byte; the one
// that hangs and then dies while a browser publishes to it is Debian's nginx, and so is the one
// stopped with SIGSTOP that browsers leave while their connects hang there.

#include "BrowserClient.h"
#include "JsonTesting.h"
#include "RecordingBrowser.h"
#include "StalledPort.h"
#include "WorkerHarness.h"

#include "RawRtmpServer.h"
#include "TcpTable.h"
#include "TestCertificates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

using NsBridgeTest::BrowserClient;
using NsBridgeTest::CountOccurrences;
using NsBridgeTest::frameBytes;
using NsBridgeTest::parseJson;
using NsBridgeTest::RecordingBrowser;
using NsBridgeTest::WaitFor;
using NsBridgeTest::WorkerHarness;
using NsTest::NginxRtmpServer;
using NsTest::RawRtmpServer;

namespace {

constexpr uint8_t kAmf0Command = 20;

std::string bigEndian16(size_t value)
{
    return {static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)};
}

std::string amfString(const std::string& text)
{
    return "\x02" + bigEndian16(text.size()) + text;
}

// An AMF0 object of text members.
std::string amfObject(const std::vector<std::pair<std::string, std::string>>& members)
{
    std::string bytes = "\x03";
    for (const auto& [name, value] : members) {
        bytes += bigEndian16(name.size()) + name + amfString(value);
    }
    return bytes + std::string("\x00\x00\x09", 3);
}

// Serves one client on a thread: the handshake, then the answer to its connect command with
// `answer` ("_result" or "_error") and `information`; after that it never reads again.
class ConnectOnlyServer {
public:
    ConnectOnlyServer(std::string answer, std::vector<std::pair<std::string, std::string>> information)
        // A small receive buffer, so that the worker's unsent data piles up in the worker soon.
        : m_server(4096)
    {
        m_answered = std::async(std::launch::async, [this, answer = std::move(answer), information] {
            if (!m_server.handshake()) {
                return false;
            }
            for (;;) {
                const auto message = m_server.readMessage();
                if (!message) {
                    return false;
                }
                if (message->type == kAmf0Command && message->payload.rfind(amfString("connect"), 0) == 0) {
                    const std::string transactionId = message->payload.substr(10, 9);
                    const std::string reply = amfString(answer) + transactionId + "\x05" + amfObject(information);
                    return m_server.sendAll(RawRtmpServer::chunk(3, kAmf0Command, 0, reply));
                }
            }
        });
    }
    std::string url() const { return m_server.url(); }
    bool answered() { return m_answered.get(); }

private:
    RawRtmpServer m_server;
    std::future<bool> m_answered;
};

std::string connectText(const std::string& url)
{
    return R"({"type":"NCFunc","method":"connect","url":")" + url + "\"}";
}

std::string statusCode(const std::string& text)
{
    return parseJson(text)["status"]["code"].asString();
}

// The worker's peak resident memory in KiB, from /proc.
long peakRssKib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// What a browser asks its connection to hold unsent: `calls` calls with a text of `size` bytes,
// then "info".
struct Flood {
    int refused = 0;  // calls answered at once as refused
    Json::Value info; // the answer to "info" after them
};

Flood floodWithCalls(BrowserClient& browser, int calls, size_t size = 1 << 20)
{
    const std::string argument(size, 'x');
    for (int i = 0; i < calls; ++i) {
        browser.SendText(R"({"type":"NCFunc","method":"call","method-name":"big","responderId":"r)" +
                         std::to_string(i) + R"(","params":[")" + argument + "\"]}");
    }
    browser.SendText(R"({"type":"WSFunc","method":"info"})");
    Flood flood;
    for (;;) {
        const std::string text = browser.ReadText();
        if (text == "<nothing>") {
            ADD_FAILURE() << "no answer to info";
            return flood;
        }
        Json::Value message = parseJson(text);
        if (message["method"].asString() == "info") {
            flood.info = std::move(message);
            return flood;
        }
        // Each call over the bound is answered at once, as a server's refusal would be.
        EXPECT_EQ(message["method"].asString(), "onResponder");
        EXPECT_EQ(message["responseType"].asString(), "error");
        EXPECT_EQ(message["params"]["arg_0"]["code"].asString(), "NetConnection.Call.Failed");
        ++flood.refused;
    }
}

// What the worker counts as sent to the RTMP server for one call of floodWithCalls with a text of
// at least 64 KiB: its AMF0 long string (marker, length, bytes) and its name.
constexpr uint64_t sentBytesOfCall(size_t size)
{
    return 1 + 4 + size + 3;
}

const std::vector<std::pair<std::string, std::string>> kConnectSuccess = {{"level", "status"},
                                                                          {"code", "NetConnection.Connect.Success"}};

// A worker with one browser whose RTMP connection a server accepted and then stopped reading.
class ServerThatStopsReading : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(harness.Start() && harness.WaitUntilReady());
        browser.emplace(harness);
        browser->SendText(connectText(server.url()));
        ASSERT_TRUE(server.answered());
        ASSERT_EQ(statusCode(browser->ReadText()), "NetConnection.Connect.Success");
    }

    ConnectOnlyServer server{"_result", kConnectSuccess};
    WorkerHarness harness;
    std::optional<BrowserClient> browser;
};

// What the worker counts as sent to the RTMP server for the browser ("rtmpUp" of "info"); a
// failure of the test when the worker does not answer.
uint64_t sentToServer(RecordingBrowser& browser)
{
    const auto info = browser.info();
    if (!info) {
        ADD_FAILURE() << "no answer to \"info\"";
        return 0;
    }
    return (*info)["rtmpUp"].asUInt64();
}

// The status `code` of `type` ("NCSink" or "NsSync") that came after the first `from` texts.
std::optional<Json::Value> statusAfter(RecordingBrowser& browser, size_t from, const std::string& type,
                                       const std::string& code)
{
    return browser.waitForText(
        [&](const Json::Value& message) {
            return message["type"].asString() == type && message["status"]["code"].asString() == code;
        },
        from);
}

// Video frames of `size` bytes on `nsId`, from time stamp `from` on, 40 ms apart.
void sendVideo(RecordingBrowser& browser, const std::string& nsId, int frames, size_t size, uint32_t from = 0)
{
    const std::string body = "\x17\x01" + std::string(size - 2, 'v');
    for (int i = 0; i < frames; ++i) {
        browser.client.SendBinary(frameBytes(4, from + 40 * uint32_t(i), nsId, body));
    }
}

// How many TCP connections towards the loopback `port` are in `state`, from the kernel's table.
size_t connectionsTo(int port, const std::string& state)
{
    const auto entries = NsTest::readTcpTable();
    return size_t(std::count_if(entries.begin(), entries.end(), [&](const NsTest::TcpTableEntry& entry) {
        return entry.remotePort == port && entry.state == state;
    }));
}

// Well below the 30 s that a TLS or RTMP handshake may take and the two minutes of a TCP connect.
constexpr auto kWellBeforeAnyLimit = std::chrono::seconds(10);

} // namespace

TEST_F(ServerThatStopsReading, AServerThatStopsReadingGetsNoMoreThanTheUnsentBoundAndHurtsNoOne)
{
    BrowserClient& attacker = *browser;
    attacker.SendText(R"({"type":"WSFunc","method":"info"})");
    const uint64_t sentBefore = parseJson(attacker.ReadText())["rtmpUp"].asUInt64();

    // Calls of 1 MiB each until the worker holds its bound unsent (or far more than it).
    constexpr int kCalls = 64;
    const Flood flood = floodWithCalls(attacker, kCalls);
    EXPECT_TRUE(flood.info["connected"].asBool());
    // 16 MiB queued and what the socket buffers took; the rest is refused, and not counted as sent.
    EXPECT_GE(flood.refused, kCalls / 2);
    EXPECT_EQ(flood.info["rtmpUp"].asUInt64() - sentBefore, (kCalls - flood.refused) * sentBytesOfCall(1 << 20));

    // What is left below the bound is filled with smaller calls until one of them is refused
    // too; a subscription to a shared object larger than them is then refused, and the browser
    // hears so. The socket may still take a few bytes from the queue meanwhile; a subscription
    // that fitted into them is sent and goes unanswered, and the filling starts again. The
    // worker answers in order, so a refusal comes before the answer to an "info" sent after it.
    constexpr size_t kSmallCall = 50000;
    Json::Value refusal;
    std::string name;
    for (int attempt = 0; attempt < 5 && refusal.isNull(); ++attempt) {
        ASSERT_GT(floodWithCalls(attacker, 24, kSmallCall).refused, 0);
        name = std::string(60000, static_cast<char>('a' + attempt));
        attacker.SendText(R"({"type":"NCFunc","method":"createAndConnectSharedObject","soName":")" + name + "\"}");
        attacker.SendText(R"({"type":"WSFunc","method":"info"})");
        for (;;) {
            const std::string text = attacker.ReadText();
            ASSERT_NE(text, "<nothing>") << "no answer to info";
            Json::Value message = parseJson(text);
            if (message["method"].asString() == "info") {
                break;
            }
            refusal = std::move(message);
        }
    }
    EXPECT_TRUE(refusal["name"].asString() == name);
    refusal.removeMember("name");
    EXPECT_EQ(refusal, parseJson(R"({"method":"onError","status":{"code":"Request not sent","method":"connect"},)"
                                 R"("type":"SOSync"})"));

    // Another browser of the worker is served as before.
    BrowserClient bystander(harness);
    bystander.SendText(R"({"type":"WSFunc","method":"echo","n":1})");
    EXPECT_EQ(parseJson(bystander.ReadText())["n"].asInt(), 1);
    // A few log lines for the refusals, not one per call: the first refusal of a run and the
    // run's count when it ends (the small calls that were taken ended the first run, the close
    // ends the second), at most about one line a second from each place, so a line due too soon
    // after its predecessor is only counted as held back.
    attacker.SendText(R"({"type":"NCFunc","method":"close"})");
    const std::string ended = "calls were refused while the server did not read";
    const std::string heldBack = "SDK lines held back: ";
    const auto countLines = [&](const std::string& log) {
        return CountOccurrences(log, ended) + CountOccurrences(log, heldBack);
    };
    EXPECT_TRUE(WaitFor([&] { return countLines(harness.ReadLog()) >= 2; }, std::chrono::seconds(15)))
        << harness.ReadLog();
    const std::string log = harness.ReadLog();
    EXPECT_EQ(CountOccurrences(log, " " + std::to_string(flood.refused) + " " + ended), 1u);
    const size_t refusalLines = CountOccurrences(log, "refused: 16777216 bytes wait unsent");
    EXPECT_GE(refusalLines, 1u);
    EXPECT_LE(refusalLines, 2u);
    EXPECT_LE(countLines(log), 4u);
    std::cout << "worker peak RSS " << peakRssKib(harness.GetPid()) << " KiB after " << kCalls << " calls of 1 MiB\n";
}

TEST_F(ServerThatStopsReading, CallParametersNestedDeeperThanAmfAllowsAreAnsweredAsUnreadable)
{
    // JSON allows 1000 levels, AMF 128.
    const std::string nested = std::string(200, '[') + "1" + std::string(200, ']');
    for (const std::string& params : {nested, R"({"a":)" + nested + "}"}) {
        EXPECT_EQ(browser->Ask(R"({"type":"NCFunc","method":"call","method-name":"deep","responderId":"r","params":)" +
                               params + "}"),
                  R"({"description":"Failed to parse input message","type":"OnError"})");
    }
}

TEST(HostileRtmpServer, ServersThatStopReadingHoldNoMoreThanTheWorkersBoundTogether)
{
    // Half of one connection's own bound, for all connections of the worker together.
    constexpr uint64_t kWorkerBound = 8 << 20;
    WorkerHarness harness("[Performance]\nMaxUnsentRtmpBytes=" + std::to_string(kWorkerBound) + "\n");
    ASSERT_TRUE(harness.Start() && harness.WaitUntilReady());
    ConnectOnlyServer firstServer("_result", kConnectSuccess);
    ConnectOnlyServer secondServer("_result", kConnectSuccess);
    BrowserClient first(harness);
    BrowserClient second(harness);
    for (auto [browser, server] : {std::pair{&first, &firstServer}, std::pair{&second, &secondServer}}) {
        browser->SendText(connectText(server->url()));
        ASSERT_TRUE(server->answered());
        ASSERT_EQ(statusCode(browser->ReadText()), "NetConnection.Connect.Success");
    }

    // 6 MiB unsent on one connection fit; 6 MiB more on another do not all fit, though neither
    // connection comes near its own bound.
    EXPECT_EQ(floodWithCalls(first, 6).refused, 0);
    EXPECT_GT(floodWithCalls(second, 6).refused, 0);
    EXPECT_TRUE(harness.WaitForLog("or 8388608 for all servers of the process")) << harness.ReadLog();

    // Once the first connection is closed with what it held, the second one is served again.
    first.SendText(R"({"type":"NCFunc","method":"close"})");
    EXPECT_FALSE(floodWithCalls(first, 0).info["connected"].asBool());
    EXPECT_TRUE(WaitFor([&] { return floodWithCalls(second, 1).refused == 0; }, std::chrono::seconds(10)));
}

TEST(HostileRtmpServer, StatusTextOfAServerCannotForgeLogLines)
{
    // (The answer fits one chunk of 128 bytes.)
    ConnectOnlyServer server("_error",
                             {{"level", "error"}, {"code", "x\n[forged] c"}, {"description", "no\r\n[forged] d"}});
    WorkerHarness harness;
    ASSERT_TRUE(harness.Start() && harness.WaitUntilReady());
    BrowserClient browser(harness);
    browser.SendText(connectText(server.url()));
    ASSERT_TRUE(server.answered());
    browser.ReadText();
    ASSERT_TRUE(harness.WaitForLog("RTMP Connection status code")) << harness.ReadLog();
    const std::string log = harness.ReadLog();
    EXPECT_NE(log.find(R"(status code: "x\n[forged] c")"), std::string::npos) << log;
    EXPECT_NE(log.find(R"(description: "no\r\n[forged] d")"), std::string::npos) << log;
    EXPECT_EQ(log.find("\n[forged]"), std::string::npos) << log;
}

TEST(HostileRtmpServer, AServerThatHangsAndDiesWhileABrowserPublishesGivesBackItsShareOfTheWorkersBound)
{
    NginxRtmpServer dying;
    NginxRtmpServer healthy;
    ASSERT_TRUE(dying.ready() && healthy.ready()) << dying.errorLog() << healthy.errorLog();
    WorkerHarness harness("[Performance]\nMaxUnsentRtmpBytes=" + std::to_string(8 << 20) + "\n");
    ASSERT_TRUE(harness.Start() && harness.WaitUntilReady());
    // A player on the healthy server, its stream made while there is room.
    RecordingBrowser player(harness);
    player.connect(healthy.url());
    player.createStream("in");
    RecordingBrowser publisher(harness);
    publisher.connect(dying.url());
    publisher.createStream("out");
    size_t from = publisher.texts.size();
    publisher.nsFunc("out", "publish", R"("streamName":"hang")");
    ASSERT_TRUE(statusAfter(publisher, from, "NsSync", "NetStream.Publish.Start")) << dying.errorLog();

    // The server hangs while the browser publishes: its frames fill the worker's bound, then
    // smaller ones fill what is left of it.
    ASSERT_EQ(::kill(dying.pid(), SIGSTOP), 0);
    sendVideo(publisher, "out", 480, 64000);
    ASSERT_TRUE(harness.WaitForLog("drops what it sends")) << harness.ReadLog();
    for (const size_t size : {4000, 250, 16}) {
        sendVideo(publisher, "out", 20, size);
    }
    // A browser's messages are handled in order: once this is answered, its frames have been.
    sentToServer(publisher);

    // Meanwhile what the connections refuse is not counted as sent: a play ...
    const uint64_t playerSent = sentToServer(player);
    from = player.texts.size();
    player.nsFunc("in", "play", R"("streamName":")" + std::string(200, 'p') + "\"");
    const auto notSent = statusAfter(player, from, "NsSync", "Request not sent");
    ASSERT_TRUE(notSent);
    EXPECT_EQ((*notSent)["status"]["method"].asString(), "play");
    EXPECT_EQ(sentToServer(player), playerSent);
    // ... and a connect whose command finds no room.
    RecordingBrowser refused(harness);
    refused.send(connectText(healthy.url()));
    const auto failed = statusAfter(refused, 0, "NCSink", "NetConnection.Connect.Failed");
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["status"]["ncDetails"].asString(), "Too much data waits unsent for the servers");
    EXPECT_EQ(sentToServer(refused), 0u);

    // The server dies. The browser stays, and keeps publishing to the connection it lost.
    ASSERT_EQ(::kill(dying.pid(), SIGKILL), 0);
    EXPECT_TRUE(statusAfter(publisher, 0, "NCSink", "NetConnection.Connect.Closed"));
    sendVideo(publisher, "out", 480, 64000, 480 * 40);
    sentToServer(publisher);

    // The other browsers of the worker reach their servers again, and what is taken is counted.
    RecordingBrowser later(harness);
    later.connect(healthy.url());
    EXPECT_GT(sentToServer(later), healthy.url().size());
    from = player.texts.size();
    player.nsFunc("in", "play", R"("streamName":"again")");
    EXPECT_TRUE(statusAfter(player, from, "NsSync", "NetStream.Play.Start"));
    EXPECT_EQ(sentToServer(player), playerSent + 5);
}

// Browsers leave (a close frame, a closed socket) or close their RTMP connection while their
// connect hangs in the TCP connect, in the TLS handshake or in the RTMP handshake (the last two
// at an nginx stopped with SIGSTOP, whose kernel takes the TCP connections): each connection to
// the servers goes at once, and the worker counts only the browsers that stay.
TEST(HostileRtmpServer, ABrowserThatLeavesWhileItsConnectHangsTakesItsConnectionAlong)
{
    const auto& certificates = NsTest::certificates();
    ASSERT_TRUE(certificates.ready());
    NginxRtmpServer stopped(
        NginxRtmpServer::Options::withTls(certificates.path("right.pem"), certificates.path("right.key")));
    ASSERT_TRUE(stopped.ready()) << stopped.errorLog();
    ASSERT_EQ(::kill(stopped.pid(), SIGSTOP), 0);
    const NsBridgeTest::StalledPort stalled;
    struct Hang {
        std::string url;
        int port;
        const char* state; // of the worker's connections that hang there
    };
    const std::vector<Hang> hangs = {
        {"rtmp://127.0.0.1:" + std::to_string(stalled.port()) + "/live", stalled.port(), NsTest::kTcpSynSent},
        {stopped.tlsUrl("127.0.0.1"), stopped.tlsPort(), NsTest::kTcpEstablished},
        {stopped.url(), stopped.port(), NsTest::kTcpEstablished}};
    const auto hanging = [&] {
        size_t count = 0;
        for (const auto& hang : hangs) {
            count += connectionsTo(hang.port, hang.state);
        }
        return count;
    };
    enum class Leaves { CloseFrame, ClosedSocket, RtmpCloseOnly };
    const std::vector<Leaves> ways = {Leaves::CloseFrame, Leaves::ClosedSocket, Leaves::RtmpCloseOnly};
    // Every way of leaving at every place a connect hangs.
    const size_t browserCount = hangs.size() * ways.size();
    const auto wayOf = [&](size_t browser) { return ways[browser / hangs.size()]; };

    WorkerHarness harness;
    ASSERT_TRUE(harness.Start() && harness.WaitUntilReady());
    std::vector<std::optional<BrowserClient>> browsers(browserCount);
    for (size_t i = 0; i < browserCount; ++i) {
        browsers[i].emplace(harness);
        browsers[i]->SendText(connectText(hangs[i % hangs.size()].url));
    }
    ASSERT_TRUE(WaitFor([&] { return hanging() == browserCount; }, std::chrono::seconds(20))) << hanging();
    ASSERT_TRUE(WaitFor([&] { return harness.PeekLoadReportHead().connectionCount == browserCount; },
                        std::chrono::seconds(20)));

    size_t staying = 0;
    for (size_t i = 0; i < browserCount; ++i) {
        switch (wayOf(i)) {
        case Leaves::CloseFrame: browsers[i]->Close(); break;
        case Leaves::ClosedSocket: browsers[i].reset(); break;
        case Leaves::RtmpCloseOnly:
            browsers[i]->SendText(R"({"type":"NCFunc","method":"close"})");
            ++staying;
            break;
        }
    }
    EXPECT_TRUE(WaitFor([&] { return hanging() == 0; }, kWellBeforeAnyLimit))
        << hanging() << " connections to the servers are left";
    EXPECT_TRUE(
        WaitFor([&] { return harness.PeekLoadReportHead().connectionCount == staying; }, kWellBeforeAnyLimit))
        << harness.PeekLoadReportHead().connectionCount;
    // The browsers that stay hear nothing of the connections they closed.
    for (size_t i = 0; i < browserCount; ++i) {
        if (wayOf(i) == Leaves::RtmpCloseOnly) {
            EXPECT_EQ(parseJson(browsers[i]->Ask(R"({"type":"WSFunc","method":"info"})"))["method"].asString(),
                      "info");
        }
    }
}

TEST(HostileRtmpServer, StreamCommandsAfterTheServerDroppedTheConnectionAreAnsweredAsClosed)
{
    NginxRtmpServer dying;
    ASSERT_TRUE(dying.ready()) << dying.errorLog();
    WorkerHarness harness;
    ASSERT_TRUE(harness.Start() && harness.WaitUntilReady());
    RecordingBrowser browser(harness);
    browser.connect(dying.url());
    browser.createStream("s");
    ASSERT_EQ(::kill(dying.pid(), SIGKILL), 0);
    ASSERT_TRUE(statusAfter(browser, 0, "NCSink", "NetConnection.Connect.Closed"));

    // The browser keeps its stream: what it asks of it is refused because the connection is
    // closed, which is what it hears; no bound is said to be full.
    for (const std::string method : {"play", "publish"}) {
        SCOPED_TRACE(method);
        const size_t from = browser.texts.size();
        browser.nsFunc("s", method, R"("streamName":"after")");
        const auto answer = browser.waitForText(
            [](const Json::Value& message) { return message["method"].asString() == "onError"; }, from);
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["type"].asString(), "NsSync");
        EXPECT_EQ((*answer)["status"]["code"].asString(), "NetConnection.Connect.Closed") << *answer;
        EXPECT_EQ((*answer)["status"]["method"].asString(), method);
    }
    EXPECT_EQ(CountOccurrences(harness.ReadLog(), "drops what it sends"), 0u) << harness.ReadLog();
}
