// The real CalvaneCore behind the harness that plays the supervisor, with Beast clients as
// browsers.

#include "BrowserClient.h"
#include "ReadmeText.h"
#include "RepeatedLines.h"
#include "WorkerHarness.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

using namespace NsBridgeTest;
using namespace std::chrono_literals;

namespace {

class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(harness.Start());
        ASSERT_TRUE(harness.WaitUntilReady()) << harness.ReadLog();
    }

    WorkerHarness harness;
};

TEST_F(WorkerTest, EchoComesBackWithItsMembersInNameOrderAndInfoCountsTheBrowserBytes)
{
    BrowserClient browser(harness);
    ASSERT_TRUE(browser.WasHandedOver());
    const std::string echo = R"({"type":"WSFunc","method":"echo","z":[1,{"b":true,"a":null}],"a":"x"})";
    const std::string echoed = R"({"a":"x","method":"echo","type":"WSFunc","z":[1,{"a":null,"b":true}]})";
    EXPECT_EQ(browser.Ask(echo), echoed);
    const std::string info = R"({"type":"WSFunc","method":"info"})";
    EXPECT_EQ(browser.Ask(info), R"({"connected":false,"method":"info","nsCount":0,"rtmpDown":0,"rtmpUp":0,)"
                                 R"("soCount":0,"type":"WSFunc","wsDown":)" +
                                     std::to_string(echo.size() + info.size()) +
                                     R"(,"wsUp":)" + std::to_string(echoed.size()) + "}");
}

TEST_F(WorkerTest, TextMessagesThatCannotBeRoutedAreAnswered)
{
    BrowserClient browser(harness);
    const std::string parseFailure = R"({"description":"Failed to parse input message","type":"OnError"})";
    const std::string notFoundEmpty =
        R"({"method":"onError","name":"","status":{"code":"Method not found","method":""},"type":"NCSink"})";
    const struct {
        std::string sent;
        std::string answer;
    } cases[] = {
        {"not json", parseFailure},
        {"[1,2]", parseFailure},
        {"42", parseFailure},
        {std::string(1001, '['), parseFailure},
        {R"({"type":[1]})", parseFailure},
        {"null", notFoundEmpty},
        {"{}", notFoundEmpty},
        {R"({"type":5})",
         R"({"method":"onError","name":"5","status":{"code":"Method not found","method":"5"},"type":"NCSink"})"},
        {R"(/* first */ {"type":"WSFunc","method":"echo"})", R"({"method":"echo","type":"WSFunc"})"},
        {R"({"type":"Nope"})",
         R"({"method":"onError","name":"Nope","status":{"code":"Method not found","method":"Nope"},"type":"NCSink"})"},
        {R"({"type":"NSFunc","method":"play","nsId":"s1"})",
         R"({"description":"Net Stream not found","method":"onError","nsId":"s1","type":"NCSink"})"},
        {R"({"type":"SOFunc","method":"connect","name":"so"})",
         R"({"description":"Shared Object not found","method":"onError","name":"so","type":"NCSink"})"},
        {R"({"type":"WSFunc","method":"echoThreaded","echoCount":"2"})",
         R"({"echoCount":"2","method":"echoThreaded","type":"WSFunc"})"},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(browser.Ask(testCase.sent), testCase.answer) << testCase.sent;
    }
    EXPECT_EQ(browser.ReadText(), R"({"echoCount":"2","end":true,"method":"echoThreaded","type":"WSFunc"})");
}

// A browser that alternates a refused and an accepted request: about one line a second tells of
// the refusals, and the last count is written although nothing follows.
TEST_F(WorkerTest, ARefusedRequestRepeatedIsLoggedAboutOnceASecondWithItsCount)
{
    BrowserClient browser(harness);
    const struct {
        std::string refused;  // sent again and again
        std::string accepted; // sent after each refusal
        std::string refusalLine;
        std::string requests; // in the count line
    } cases[] = {
        {R"({"type":"Nope"})", R"({"type":"WSFunc","method":"echo"})", "unhandled function Nope\n",
         "messages of unknown type"},
        {R"({"type":"NCFunc","method":"bogus"})", R"({"type":"WSFunc","method":"echo"})",
         "handleNetConnectionFunc unhandled function bogus\n", "NCFunc messages of unknown method"},
    };
    constexpr uint64_t kPairs = 300;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.refused);
        const auto start = std::chrono::steady_clock::now();
        for (uint64_t i = 0; i < kPairs; ++i) {
            browser.SendText(testCase.refused);
            browser.ReadText(); // "Method not found"
            browser.Ask(testCase.accepted);
        }
        const auto linesOfTheKind = [&] {
            return ReadRepeatedLines(harness.ReadLog(), testCase.refusalLine, " refused ",
                                     " " + testCase.requests + " since the last line about them\n");
        };
        EXPECT_TRUE(WaitFor([&] { return linesOfTheKind().told >= kPairs; }, 15s)) << harness.ReadLog();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
        const RepeatedLines found = linesOfTheKind();
        EXPECT_EQ(found.told, kPairs);
        EXPECT_LE(found.lines, static_cast<uint64_t>(seconds.count()) + 2) << harness.ReadLog();
    }
}

TEST_F(WorkerTest, BrowserTextInTraceLinesCannotForgeLines)
{
    BrowserClient browser(harness);
    browser.Ask(R"({"type":"WSFunc\n[forged] t","method":"echo\r\n[forged] m"})");
    EXPECT_TRUE(harness.WaitForLog(R"(type=WSFunc\n[forged] t method=echo\r\n[forged] m)")) << harness.ReadLog();
    EXPECT_EQ(harness.ReadLog().find("\n[forged]"), std::string::npos);
}

TEST_F(WorkerTest, SilentRequestsGetNoAnswer)
{
    BrowserClient browser(harness);
    for (const char* silent : {R"({"type":"NSFunc","method":"play"})", R"({"type":"WSFunc","method":"nothing"})",
                               R"({"type":"WSFunc","method":"echoThreaded","echoCount":0})",
                               R"({"type":"WSFunc","method":"startHeartbeat","value":false})",
                               R"({"type":"WSFunc","method":"allowPacketDrop","value":false})"}) {
        browser.SendText(silent);
    }
    // The next answer is the one to the echo: nothing came before it.
    EXPECT_EQ(browser.Ask(R"({"type":"WSFunc","method":"echo"})"), R"({"method":"echo","type":"WSFunc"})");
}

TEST_F(WorkerTest, BinaryFramesFromTheBrowser)
{
    BrowserClient browser(harness);
    const std::string unsupported = R"({"description":"Unsupported message type","type":"OnError"})";
    const std::string name = "cam";
    const std::string head = std::string("\x04\0\0\0\x10\0\0\0", 8);
    const struct {
        std::string frame;
        std::string answer; // empty: no answer
    } cases[] = {
        {std::string("\x03", 1), ""},
        {head + std::string("\0", 1) + "x", ""}, // name length 0
        {std::string("\x05\0\0\0\0\0\0\0\x01x", 10), unsupported},
        {std::string("\x09", 1), unsupported},
        {head + std::string("\x03", 1) + name + "payload",
         R"({"description":"Net Stream not found","method":"onError","nsId":"cam","type":"NCSink"})"},
        {head + std::string("\x40", 1) + "ab",
         R"({"description":"Net Stream not found","method":"onError","nsId":"","type":"NCSink"})"},
    };
    for (const auto& testCase : cases) {
        browser.SendBinary(testCase.frame);
        const std::string echo = R"({"method":"echo","type":"WSFunc"})";
        browser.SendText(echo);
        if (!testCase.answer.empty()) {
            EXPECT_EQ(browser.ReadText(), testCase.answer);
        }
        EXPECT_EQ(browser.ReadText(), echo);
    }
}

TEST_F(WorkerTest, HandshakeAcceptsOnlyWebSocketUpgrades)
{
    {
        BrowserClient browser(harness);
        EXPECT_EQ(browser.HandshakeResponse()[boost::beast::http::field::server],
                  "Boost.Beast/266 websocket-server-async");
    }
    const std::string upgradeFields = "Host: 127.0.0.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                      "Sec-WebSocket-Version: 13\r\n";
    const std::string upgrade = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-WebSocket-Version: 13\r\n"
                                "Connection: Upgrade\r\nUpgrade: websocket\r\n";
    const struct {
        std::string request;
        const char* statusLine;
    } cases[] = {
        {"GET / HTTP/1.1\r\n" + upgradeFields + "Connection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n\r\n",
         "HTTP/1.1 101"},
        {"GET / HTTP/1.0\r\n" + upgradeFields + "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\n", "HTTP/1.0 400"},
        {"POST / HTTP/1.1\r\n" + upgradeFields + "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\n", "HTTP/1.1 400"},
        {"GET / HTTP/1.1\r\n" + upgradeFields + "Connection: keep-alive\r\nUpgrade: websocket\r\n\r\n", "HTTP/1.1 400"},
        // Sec-WebSocket-Key must be 16 bytes in base64.
        {upgrade + "Sec-WebSocket-Key: \r\n\r\n", "HTTP/1.1 400"},
        {upgrade + "Sec-WebSocket-Key: not base64 at all, no!\r\n\r\n", "HTTP/1.1 400"},
        {upgrade + "Sec-WebSocket-Key: AAAAAAAAAAA=\r\n\r\n", "HTTP/1.1 400"},
        {upgrade + "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAAAA\r\n\r\n", "HTTP/1.1 400"},
        {upgrade + "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAA==\r\n\r\n", "HTTP/1.1 101"},
    };
    for (const auto& testCase : cases) {
        const std::string answer = RawExchange(harness, testCase.request, 3s);
        EXPECT_EQ(answer.rfind(testCase.statusLine, 0), 0u) << testCase.request << "\n--\n" << answer;
    }
}

TEST_F(WorkerTest, ConnectionsToTheWorkersOwnPortAreClosedUnread)
{
    const std::string marker = "WebSocket server listening on port ";
    ASSERT_TRUE(harness.WaitForLog(marker));
    const std::string log = harness.ReadLog();
    const auto port = static_cast<uint16_t>(std::stoi(log.substr(log.find(marker) + marker.size())));
    for (int attempt = 0; attempt < 2; ++attempt) {
        boost::asio::io_context context;
        boost::asio::ip::tcp::socket socket(context);
        socket.connect({boost::asio::ip::address_v4::loopback(), port});
        boost::asio::write(socket, boost::asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
        char byte = 0;
        boost::system::error_code error;
        EXPECT_EQ(socket.read_some(boost::asio::buffer(&byte, 1), error), 0u);
        EXPECT_TRUE(error == boost::asio::error::eof || error == boost::asio::error::connection_reset) << error;
    }
}

TEST_F(WorkerTest, LoadReportDescribesEveryConnection)
{
    // The report is rewritten once a second, possibly between a browser's arrival and its first
    // message: each check waits for the report that shows what it looks for.
    const auto details = [&] {
        const auto report = harness.ReadLoadReport();
        return report ? report->details : std::string("<no report>");
    };
    const std::string pid = std::to_string(harness.GetPid());
    const std::string idle = "{\"cC\":0,\"pid\":" + pid + "}";
    EXPECT_TRUE(WaitFor([&] { return details() == idle; }, 30s)) << details();
    EXPECT_EQ(harness.ReadLoadReport()->connectionCount, 0u);
    {
        BrowserClient browser(harness);
        browser.Ask(R"({"type":"WSFunc","method":"echo"})");
        const std::string echoCounted = R"(,"wsD":33,"wsU":33}],"cC":1,"pid":)" + pid + "}";
        std::string shown;
        ASSERT_TRUE(WaitFor(
            [&] {
                shown = details();
                return shown.find(echoCounted) != std::string::npos;
            },
            30s))
            << shown;
        EXPECT_EQ(shown.rfind(R"({"c":[{"nsC":0,"rD":0,"rT":0,"rU":0,"soC":0,"url":"","wT":)", 0), 0u) << shown;
        EXPECT_EQ(harness.ReadLoadReport()->connectionCount, 1u);
    }
    EXPECT_TRUE(WaitFor([&] { return details() == idle; }, 30s)) << details();
    {
        // A socket still in its upgrade is held and counted, though no browser is described yet.
        boost::asio::io_context context;
        boost::asio::ip::tcp::socket upgrading(context);
        upgrading.connect({boost::asio::ip::address_v4::loopback(), harness.GetBrowserPort()});
        ASSERT_TRUE(harness.HandOverNext());
        boost::asio::write(upgrading, boost::asio::buffer(std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")));
        const auto held = [&] {
            const auto report = harness.ReadLoadReport();
            return report && report->connectionCount == 1 && report->details == idle;
        };
        EXPECT_TRUE(WaitFor(held, 30s)) << details();
    }
    EXPECT_TRUE(WaitFor([&] { return harness.ReadLoadReport()->connectionCount == 0; }, 30s));
    EXPECT_EQ(details(), idle);
    const uint64_t tick = harness.ReadLoadReport()->tick;
    EXPECT_TRUE(WaitFor([&] { return harness.ReadLoadReport()->tick > tick; }, 30s));
}

TEST_F(WorkerTest, HeartbeatEveryOtherSecondOnceAsked)
{
    BrowserClient browser(harness);
    browser.SendText(R"({"type":"WSFunc","method":"startHeartbeat"})");
    // Heartbeats leave every other second and keep coming: after the first, three more take
    // three periods (6 s; once a second would be 3 s), less what a busy machine delayed the
    // first one by.
    const std::string heartbeat = R"({"type":"WSFunc","method":"heartbeat"})";
    EXPECT_EQ(browser.ReadText(15s), heartbeat);
    const auto first = std::chrono::steady_clock::now();
    for (int next = 0; next < 3; ++next) {
        EXPECT_EQ(browser.ReadText(15s), heartbeat) << next;
    }
    EXPECT_GE(std::chrono::steady_clock::now() - first, 4s);
}

// The level is the payload's first four bytes; a shorter payload reads as level 0.
TEST_F(WorkerTest, ChangeLogLevelTakesALevelUpToFiveFromTheFirstFourBytes)
{
    const struct {
        std::string payload;
        bool accepted;
    } cases[] = {
        {std::string("\0\0\0\x03", 4), true},   {std::string("\0\0\0\x05", 4), true},
        {std::string("\0\0\0\x06", 4), false},  {std::string(), false},
        {std::string("\0\x03", 2), true},       {std::string("\x07", 1), true},
        {std::string("\0\0\0\x01\0", 5), true}, {std::string("\0\0\0\x06\0\0", 6), false},
        {std::string("\0\0\0\0", 4), true},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(harness.SendCommand(kChangeLogLevel, testCase.payload), testCase.accepted)
            << testCase.payload.size();
    }
    EXPECT_FALSE(harness.SendCommand(99, ""));
}

TEST_F(WorkerTest, AHandOverThatIsNotAConnectedTcpSocketIsRefused)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    EXPECT_FALSE(harness.SendCommand(kTransferSocket, "", pair[0]));
    EXPECT_FALSE(harness.SendCommand(kTransferSocket, ""));
    ::close(pair[0]);
    ::close(pair[1]);
    BrowserClient browser(harness);
    EXPECT_EQ(browser.Ask(R"({"type":"WSFunc","method":"echo"})"), R"({"method":"echo","type":"WSFunc"})");
}

TEST_F(WorkerTest, AnIpv6BrowserIsAdoptedToo)
{
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor listener(context);
    boost::system::error_code error;
    listener.open(boost::asio::ip::tcp::v6(), error);
    if (!error) {
        listener.bind({boost::asio::ip::address_v6::loopback(), 0}, error);
    }
    if (error) {
        GTEST_SKIP() << "no IPv6 loopback here: " << error.message();
    }
    listener.listen();
    boost::asio::ip::tcp::socket client(context);
    client.connect(listener.local_endpoint());
    boost::asio::ip::tcp::socket browserSide = listener.accept();
    ASSERT_TRUE(harness.SendCommand(kTransferSocket, "", browserSide.native_handle()));
    browserSide.close();
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> browser(std::move(client));
    browser.handshake("[::1]", "/");
    browser.write(boost::asio::buffer(std::string(R"({"type":"WSFunc","method":"echo"})")));
    boost::beast::flat_buffer buffer;
    browser.read(buffer);
    EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), R"({"method":"echo","type":"WSFunc"})");
    EXPECT_TRUE(harness.WaitForLog("connected from IP : ::1"));
}

TEST_F(WorkerTest, PremixedAudioSettingsAreStoredAndAnswered)
{
    BrowserClient browser(harness);
    const struct {
        const char* sent;
        const char* answer;
    } cases[] = {
        {R"({"type":"WSFunc","method":"WantPremixedAudio","PremixCodec":"Speex"})",
         R"({"PremixCodec":"Nelly","method":"WantPremixedAudio","status":"Success","type":"WSFunc"})"},
        {R"({"type":"WSFunc","method":"WantPremixedAudio","PremixCodec":"Speex"})",
         R"({"method":"WantPremixedAudio","type":"WSFunc"})"},
        {R"({"type":"WSFunc","method":"WantPremixedAudio","value":false})",
         R"({"method":"WantPremixedAudio","status":"Success","type":"WSFunc"})"},
        {R"({"type":"WSFunc","method":"WantPremixedAudio","value":"TRUE","PremixCodec":"Opus"})",
         R"({"PremixCodec":"Opus","method":"WantPremixedAudio","status":"Success","type":"WSFunc"})"},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(browser.Ask(testCase.sent), testCase.answer);
    }
}

TEST_F(WorkerTest, EchoThreadedSendsAtMostAThousandCopies)
{
    BrowserClient browser(harness);
    browser.SendText(R"({"type":"WSFunc","method":"echoThreaded","echoCount":5000})");
    int copies = 0;
    std::string last;
    while (last.find("\"end\":true") == std::string::npos) {
        last = browser.ReadText(10s);
        ASSERT_NE(last, "<nothing>");
        ++copies;
    }
    EXPECT_EQ(copies, 1000);
}

TEST_F(WorkerTest, SigtermEndsTheWorkerInOrder)
{
    BrowserClient browser(harness);
    browser.Ask(R"({"type":"WSFunc","method":"echo"})");
    EXPECT_EQ(harness.Terminate(), std::optional<int>(0));
    const std::string log = harness.ReadLog();
    EXPECT_NE(log.find("Master is going down and has requested shutdown"), std::string::npos) << log;
    EXPECT_NE(log.find("Calvane core server stopped."), std::string::npos);
}

TEST_F(WorkerTest, ABrowserThatDoesNotReadIsClosedAtTheOutgoingCapAndOthersGoOn)
{
    BrowserClient reader(harness);
    BrowserClient stalled(harness);
    const std::string padding(3 * 1024 * 1024, 'p');
    const std::string big = R"({"type":"WSFunc","method":"echo","pad":")" + padding + "\"}";
    for (int i = 0; i < 40 && stalled.TrySendText(big); ++i) {
        if (harness.ReadLog().find("bytes wait to be sent") != std::string::npos) {
            break;
        }
    }
    EXPECT_TRUE(harness.WaitForLog("bytes wait to be sent, more than 33554432"));
    EXPECT_EQ(reader.Ask(R"({"type":"WSFunc","method":"echo"})"), R"({"method":"echo","type":"WSFunc"})");
}

TEST_F(WorkerTest, ABurstOfMessagesIsAnsweredInOrder)
{
    // Far more than the dispatcher may hold for one browser: reading pauses and resumes.
    BrowserClient browser(harness);
    constexpr int kMessages = 2000;
    for (int i = 0; i < kMessages; ++i) {
        browser.SendText(R"({"type":"WSFunc","method":"echo","n":)" + std::to_string(i) + "}");
    }
    for (int i = 0; i < kMessages; ++i) {
        ASSERT_EQ(browser.ReadText(), R"({"method":"echo","n":)" + std::to_string(i) + R"(,"type":"WSFunc"})");
    }
}

TEST_F(WorkerTest, AMessageOverFourMebibytesClosesOnlyItsSession)
{
    BrowserClient other(harness);
    BrowserClient sender(harness);
    sender.TrySendText(std::string(4 * 1024 * 1024 + 1, ' '));
    EXPECT_FALSE(sender.Read(10s).has_value());
    EXPECT_TRUE(harness.WaitForLog("a message over 4194304 bytes")) << harness.ReadLog().substr(harness.ReadLog().size() > 3000 ? harness.ReadLog().size() - 3000 : 0);
    EXPECT_EQ(other.Ask(R"({"type":"WSFunc","method":"echo"})"), R"({"method":"echo","type":"WSFunc"})");
}

TEST_F(WorkerTest, BrowsersFloodingLargeTextsDoNotHoldUpAnotherBrowsersMessages)
{
    // Each array takes the JSON reader a good while; the flooders keep their sessions' byte
    // bound full all the time.
    BrowserClient other(harness);
    constexpr int kFlooders = 3;
    std::string array = "[";
    while (array.size() < 2 * 1024 * 1024) {
        array += "1,";
    }
    array += "1]";
    std::vector<std::unique_ptr<BrowserClient>> flooders;
    for (int i = 0; i < kFlooders; ++i) {
        flooders.push_back(std::make_unique<BrowserClient>(harness));
    }
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::vector<std::thread> floods;
    for (auto& flooder : flooders) {
        floods.emplace_back([&, browser = flooder.get()] {
            while (!stop.load() && browser->TrySendText(array)) {
                sent.fetch_add(1);
            }
        });
    }
    ASSERT_TRUE(WaitFor([&] { return sent.load() >= 4 * kFlooders; }, 60s));
    std::chrono::steady_clock::duration slowest{};
    for (int i = 0; i < 10; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(other.Ask(R"({"type":"WSFunc","method":"echo"})"), R"({"method":"echo","type":"WSFunc"})");
        slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    }
    // Generous: the bound is what a backlog of large texts would take, not a speed target.
    EXPECT_LT(slowest, 5s);
    stop.store(true);
    for (auto& flooder : flooders) {
        ::shutdown(flooder->NativeHandle(), SHUT_RDWR); // a flooder waiting on its write gives up
    }
    for (auto& flood : floods) {
        flood.join();
    }
}

TEST_F(WorkerTest, ABrowserThatResetsLeavesNoMessagesToHandle)
{
    // A slow first text (a large array), then enough to fill the session's byte bound, then a
    // few small texts, all without reading; then the connection is reset. What the worker
    // handles before it sees the reset is fine; after it, nothing of that browser may be handled
    // (at most a handler call already under way), whether its texts were read or not.
    constexpr size_t kText = 4 * 1024 * 1024 - 100;
    std::string array = "[";
    while (array.size() + 3 < kText) {
        array += "1,";
    }
    array += "1]";
    const std::string pad = R"({"type":"WSFunc","method":"echo","pad":")" + std::string(kText - 50, 'p') + "\"}";
    std::vector<std::string> texts{array, pad, pad};
    for (int i = 0; i < 5; ++i) {
        texts.push_back(R"({"type":"WSFunc","method":"echo","left":"behind )" + std::to_string(i) + "\"}");
    }
    auto leaving = std::make_unique<BrowserClient>(harness);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        for (const std::string& text : texts) {
            if (!leaving->TrySendText(text)) {
                break;
            }
        }
        written.store(true);
    });
    const bool allWritten = WaitFor([&] { return written.load(); }, 60s);
    if (!allWritten) {
        ::shutdown(leaving->NativeHandle(), SHUT_RDWR);
    }
    writer.join();
    ASSERT_TRUE(allWritten) << "the worker's receive buffer took less than the texts";
    const linger reset{1, 0};
    ::setsockopt(leaving->NativeHandle(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    leaving.reset();

    // Each text is handled (a trace line, or the line for a handler already gone) or dropped.
    const auto countAfter = [](const std::string& log, size_t from, const std::string& what) {
        size_t count = 0;
        for (size_t at = log.find(what, from); at != std::string::npos; at = log.find(what, at + 1)) {
            ++count;
        }
        return count;
    };
    const std::string handledLine = "CConnectionHandler::handleTextMessage ConnectionId=";
    const std::string handlerGoneLine = "Could not find the connection handler";
    const auto handledAfter = [&](const std::string& log, size_t from) {
        return countAfter(log, from, handledLine) + countAfter(log, from, handlerGoneLine);
    };
    // Until the worker has done with the browser's line, or has shown that it has not.
    std::string log;
    size_t departure = std::string::npos;
    ASSERT_TRUE(WaitFor(
        [&] {
            log = harness.ReadLog();
            departure = log.find("got disconnection for client");
            return departure != std::string::npos &&
                   (log.find("left waiting", departure) != std::string::npos || handledAfter(log, departure) > 1);
        },
        60s));
    EXPECT_LE(handledAfter(log, departure), 1u) << "texts of a browser that had gone were handled";
    // The worker serves the others.
    BrowserClient other(harness);
    EXPECT_EQ(other.Ask(R"({"type":"WSFunc","method":"echo"})"), R"({"method":"echo","type":"WSFunc"})");
}

TEST_F(WorkerTest, AMessageOverTheLimitIsClosedWithTooBigWhileTheBrowserStillSends)
{
    // So much over the limit that the browser is still sending when the worker closes, and no
    // more than the worker reads and drops after its close frame.
    const std::string huge(7 * 1024 * 1024, ' ');
    for (int attempt = 0; attempt < 3; ++attempt) {
        BrowserClient sender(harness);
        sender.TrySendText(huge);
        EXPECT_FALSE(sender.Read(10s).has_value());
        EXPECT_EQ(sender.LastError(), boost::beast::websocket::error::closed) << sender.LastError().message();
        EXPECT_EQ(sender.CloseReason().code, boost::beast::websocket::close_code::too_big);
    }
}

TEST(WorkerIdleTest, ABrowserWithoutRtmpIsClosedAfterTheIdleDuration)
{
    WorkerHarness harness("[LoadControl]\nIdleWebSocketDuration=1\n");
    ASSERT_TRUE(harness.Start());
    ASSERT_TRUE(harness.WaitUntilReady());
    BrowserClient browser(harness);
    // The worker looks for idle browsers every 10 s: one is closed between 1 and 11 s after it
    // came, later on a busy machine. It is told so in the words the README gives a reader.
    const std::string idleMessage = NsTest::ReadmeCodeWith("idle Timeout");
    ASSERT_FALSE(idleMessage.empty()) << "the README shows no idle message";
    EXPECT_EQ(browser.ReadText(60s), idleMessage);
    EXPECT_FALSE(browser.Read(20s).has_value());
    EXPECT_EQ(browser.LastError(), boost::beast::websocket::error::closed);
    EXPECT_TRUE(harness.WaitForLog(" for being idle for "));
}

TEST(WorkerStartTest, CommandLineAndSettingsErrorsEndTheProgram)
{
    const struct {
        std::vector<std::string> arguments;
        std::string config;
        int exitCode;
        const char* output;
    } cases[] = {
        {{"-h"}, "", 2, "Options:"},
        {{"-x"}, "", 1, "--master"},
        {{"-x"}, "", 1, "unrecognised option '-x'"},
        {{"-p", "70000"}, "", 1, "Options"},
        {{"-b", "-p", "0"}, "[Performance]\nBufferSize=abc\n", 1, "BufferSize"},
        {{"-b", "-p", "0"}, "[LoadControl]\nIdleWebSocketDuration=-5\n", 1, "IdleWebSocketDuration"},
    };
    for (const auto& testCase : cases) {
        const ProgramRun run = RunWorkerToExit(testCase.arguments, testCase.config);
        EXPECT_EQ(run.exitCode, std::optional<int>(testCase.exitCode)) << testCase.config << run.output;
        EXPECT_NE(run.output.find(testCase.output), std::string::npos) << run.output;
    }
}

TEST(WorkerStartTest, AnEmptyAccessFilterIsWarnedAboutAtStart)
{
    const struct {
        const char* config;
        bool warned;
    } cases[] = {
        {"", true},
        {"[AccessControl]\nRtmpFilterString=^rtmp://127\\.0\\.0\\.1(:1935)?/\n", false},
    };
    for (const auto& testCase : cases) {
        WorkerHarness harness(testCase.config);
        ASSERT_TRUE(harness.Start());
        // Logged after the settings are read.
        ASSERT_TRUE(harness.WaitForLog("WebSocket server listening on port"));
        const std::string log = harness.ReadLog();
        EXPECT_EQ(log.find("RtmpFilterString is empty") != std::string::npos, testCase.warned) << log;
    }
}

TEST(WorkerStartTest, APortThatCannotBeBoundIsFatal)
{
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor taken(context, {boost::asio::ip::tcp::v4(), 0});
    const ProgramRun run =
        RunWorkerToExit({"-b", "-p", std::to_string(taken.local_endpoint().port()), "-t", "calvanetestbound"}, "");
    EXPECT_EQ(run.exitCode, std::optional<int>(1)) << run.output;
    EXPECT_NE(run.output.find("(fatal) : Could not serve WebSockets on port"), std::string::npos) << run.output;
}

TEST(WorkerStartTest, TheWorkerEndsWithItsSupervisor)
{
    // A shell plays a supervisor that dies without a word.
    const std::string folder = MakeRunFolder();
    const std::string pidFile = folder + "/worker.pid";
    const pid_t shell = ::fork();
    if (shell == 0) {
        const std::string script = std::string(CALVANE_CORE_PATH) + " -b -p 0 -t calvanetestorphan -m $$ >" + folder +
                                   "/log 2>&1 & echo $! >" + pidFile + "; wait";
        ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    pid_t worker = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
            std::ifstream file(pidFile);
            return static_cast<bool>(file >> worker);
        },
        10s));
    ::kill(shell, SIGKILL);
    ::waitpid(shell, nullptr, 0);
    EXPECT_TRUE(WaitFor([&] { return ::kill(worker, 0) != 0; }, 20s));
    std::ifstream log(folder + "/log");
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("Master has gone down unexpectedly, Quitting!!!"), std::string::npos) << text.str();
    std::filesystem::remove_all(folder);
}

TEST(WorkerStartTest, TheWorkerRemovesTheReportRegionItCreated)
{
    WorkerHarness harness("", false);
    ASSERT_TRUE(harness.Start());
    const std::string region = "/dev/shm/" + harness.GetCoreId() + "_smem";
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(region); }, 20s));
    EXPECT_EQ(harness.Terminate(), std::optional<int>(0)) << harness.ReadLog();
    EXPECT_FALSE(std::filesystem::exists(region));
    EXPECT_FALSE(std::filesystem::exists("/dev/shm/" + harness.GetCoreId() + "_lock"));
}

} // namespace
