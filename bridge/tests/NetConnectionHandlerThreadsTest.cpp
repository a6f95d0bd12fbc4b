// The connection handler's RTMP side where threads meet: browser messages on a dispatcher
// thread (connect after connect, close, info), connect threads, the RTMP connections' own
// threads delivering statuses, and a browser that leaves while its connect is under way.
// In-process against nginx, so that ThreadSanitizer sees every thread of the handler.

#include "bridge/ConnectionHandler.h"
#include "bridge/CoreSettings.h"

#include "JsonTesting.h"
#include "PeerProcess.h"
#include "TestWaits.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

using namespace NsBridge;

namespace {

// The core server as a handler sees it: keeps every JSON message sent to the browser.
class RecordingServer final : public ICalvaneServer {
public:
    bool start() override { return true; }
    void stop() override {}
    void closeClient(uint32_t) override {}
    void closeAllClients() override {}
    bool isPacketDropAllowed(uint32_t) override { return true; }
    void allowPacketDrop(uint32_t, bool) override {}
    uint32_t sendJsonMessage(uint32_t clientId, const Json::Value& value, int64_t timestamp) override
    {
        return sendTextMessage(clientId, NsBridgeTest::compactJson(value), timestamp);
    }
    uint32_t sendTextMessage(uint32_t, const std::string& text, int64_t) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sent.push_back(text);
        return static_cast<uint32_t>(text.size());
    }
    uint32_t sendMediaFrame(uint32_t, IConnectionHandler*, uint64_t, QueuedPacket frame) override
    {
        return frame.length;
    }
    uint32_t sendMethodNotFound(uint32_t clientId, const std::string&, const std::string& name, const std::string&,
                                int64_t timestamp) override
    {
        return sendTextMessage(clientId, "method not found: " + name, timestamp);
    }

    std::vector<std::string> sent()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sent;
    }
    size_t count(const std::string& part)
    {
        size_t found = 0;
        for (const auto& text : sent()) {
            found += text.find(part) != std::string::npos ? 1 : 0;
        }
        return found;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_sent;
};

BrowserText textMessage(const std::string& text)
{
    return ReadBrowserText(text.data(), text.size());
}

} // namespace

TEST(ConnectionHandlerThreads, ConnectCloseAndInfoWhileStatusesArrive)
{
    NsTest::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
    const CoreSettings settings;
    RecordingServer server;
    auto handler = std::make_shared<CConnectionHandler>(1, &server, "localhost", "127.0.0.1", &settings);
    const std::string connect = R"({"type":"NCFunc","method":"connect","url":")" + nginx.url() + "\"}";
    const std::string close = R"({"type":"NCFunc","method":"close"})";
    const std::string info = R"({"type":"WSFunc","method":"info"})";

    // The dispatcher: one thread, messages in order, as the core server runs them.
    std::thread dispatcher([&] {
        for (int round = 0; round < 15; ++round) {
            handler->handleTextMessage(textMessage(connect));
            handler->handleTextMessage(textMessage(connect));
            handler->handleTextMessage(textMessage(info));
            if (round % 3 == 2) {
                handler->handleTextMessage(textMessage(close));
            }
        }
        // A connect past the four under way is refused: the last one is sent until it is taken.
        for (int attempt = 0; attempt < 200; ++attempt) {
            const size_t refused = server.count("Too many connects");
            handler->handleTextMessage(textMessage(connect));
            if (server.count("Too many connects") == refused) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100)); // until a connect thread ends
        }
    });
    // Meanwhile the load report reads the handler from its own thread.
    std::thread reader([&] {
        for (int i = 0; i < 200; ++i) {
            (void)handler->isRtmpConnected();
            (void)handler->getRtmpUrl();
            (void)handler->getInfo();
        }
    });
    dispatcher.join();
    reader.join();
    // The handler counts itself connected a moment before the browser hears of it.
    ASSERT_TRUE(NsTest::eventually(
        [&] { return handler->isRtmpConnected() && server.count("NetConnection.Connect.Success") >= 1; },
        std::chrono::seconds(20)));
    EXPECT_EQ(server.count("NetConnection.Connect.Closed"), 0u);
    EXPECT_EQ(server.count(R"("method":"info")"), 15u);

    // The browser leaves while a new connect is under way: the disconnect task closes it.
    handler->handleTextMessage(textMessage(connect));
    std::thread disconnector([&] {
        handler->markDisconnected();
        handler->closeRtmpConnection();
    });
    disconnector.join();
    EXPECT_FALSE(handler->isRtmpConnected());
    // A connect thread still under way holds the handler until its connect call returns.
    const std::weak_ptr<CConnectionHandler> watched = handler;
    handler.reset();
    EXPECT_TRUE(NsTest::eventually([&] { return watched.expired(); }, std::chrono::seconds(20)));
}

TEST(ConnectionHandlerThreads, StreamRequestsWhileMediaArrives)
{
    NsTest::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
    NsTest::TempDir logs;
    NsTest::PeerProcess ffmpeg({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                "testsrc=size=160x120:rate=25", "-f", "lavfi", "-i", "sine=frequency=440", "-c:v",
                                "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-sc_threshold", "0",
                                "-threads", "1", "-c:a", "aac", "-f", "flv",
                                nginx.url() + "/test"},
                               logs / "ffmpeg.log");
    ASSERT_TRUE(ffmpeg.started());
    const CoreSettings settings;
    RecordingServer server;
    auto handler = std::make_shared<CConnectionHandler>(1, &server, "localhost", "127.0.0.1", &settings);
    handler->handleTextMessage(textMessage(R"({"type":"NCFunc","method":"connect","url":")" + nginx.url() + "\"}"));
    ASSERT_TRUE(NsTest::eventually([&] { return handler->isRtmpConnected(); }, std::chrono::seconds(20)));
    handler->handleTextMessage(textMessage(R"({"type":"NCFunc","method":"createNetStream","nsId":"s"})"));
    ASSERT_TRUE(NsTest::eventually([&] { return server.count(R"("nsId":"s")") >= 1; }, std::chrono::seconds(20)));

    // The dispatcher plays, asks, switches pieces on and off and stops while the RTMP reader
    // thread delivers media and statuses.
    const std::string play = R"({"type":"NSFunc","nsId":"s","method":"play","streamName":"test"})";
    const std::string info = R"({"type":"NSFunc","nsId":"s","method":"info"})";
    const std::string stop = R"({"type":"NSFunc","nsId":"s","method":"stop"})";
    handler->handleTextMessage(textMessage(play));
    ASSERT_TRUE(NsTest::eventually([&] { return server.count("NetStream.Play.Start") >= 1; }, std::chrono::seconds(20)))
        << nginx.errorLog();
    for (int round = 0; round < 20; ++round) {
        handler->handleTextMessage(textMessage(info));
        handler->handleTextMessage(
            textMessage(std::string(R"({"type":"WSFunc","method":"fragmentVideoPacket","value":)") +
                        (round % 2 ? "true" : "false") + "}"));
        if (round % 5 == 4) {
            handler->handleTextMessage(textMessage(stop));
            handler->handleTextMessage(textMessage(play));
        }
        // Media flows between requests.
        const uint64_t received = handler->getRtmpDownBytes();
        ASSERT_TRUE(NsTest::eventually([&] { return handler->getRtmpDownBytes() > received; },
                                       std::chrono::seconds(10)));
    }
    EXPECT_EQ(server.count(R"("method":"info")"), 20u);
    EXPECT_GT(handler->getRtmpDownBytes(), 0u);

    // The browser leaves while media arrives.
    handler->markDisconnected();
    handler->closeRtmpConnection();
    handler.reset();
}
