// The WebSocket server in-process, with Beast clients over loopback: what leaves first, that
// sessions spread over the loops keep each one's order under senders on several threads, how
// hand-overs are numbered, what an unknown id or a stopped loop gives, and how much a session
// reads while its messages are held, and that it notices a browser that goes meanwhile.

#include "BeastWebSocketServer.h"

#include "bridge/MediaFrame.h"

#include "TestWaits.h"

#include <boost/asio/connect.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/log/trivial.hpp>

#include <gtest/gtest.h>

#include <map>

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace NsBridge;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

std::string frameOfType(uint8_t type, char tag)
{
    return std::string(1, static_cast<char>(type)) + tag;
}

// Sends what the test asks for from inside the loop, so that everything is queued before the
// first write can start.
class QueueingConsumer : public IWebSocketServerConsumer {
public:
    void OnServerStarted() override {}
    void OnClientConnected(uint32_t clientId, const std::string&, const std::string&) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        connected.push_back(clientId);
        connectedChanged.notify_all();
    }
    void OnClientHostResolved(uint32_t, const std::string&) override {}
    size_t CountRtmpConnectedClients() override { return 0; }
    void OnClientDisconnected(uint32_t clientId, const std::string&, const std::string&) override
    {
        server->RemoveClient(clientId);
        std::lock_guard<std::mutex> lock(mutex);
        ++disconnectedCount;
    }
    size_t disconnections()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return disconnectedCount;
    }
    void OnTextMessage(uint32_t clientId, const std::shared_ptr<CRandomAccessStream>&) override
    {
        const std::string video1 = frameOfType(kMediaVideo, 'a');
        const std::string key = frameOfType(kMediaVideoKeyFrame, 'b');
        const std::string audio = frameOfType(kMediaAudio, 'c');
        server->SendBinary(clientId, 2, QueuedPacket(video1.data(), 2, 30));
        server->SendBinary(clientId, 3, QueuedPacket(key.data(), 2, 20));
        server->SendBinary(clientId, 1, QueuedPacket(audio.data(), 2, 40));
        server->SendText(clientId, "text", 50);
    }
    // Binary messages are held until the test lets them go.
    void OnBinaryMessage(uint32_t, const std::shared_ptr<CRandomAccessStream>& message) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        held.push_back(message);
        ++binaryCount;
    }
    size_t heldCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return held.size();
    }
    size_t receivedBinaryCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return binaryCount;
    }
    void releaseHeld()
    {
        std::lock_guard<std::mutex> lock(mutex);
        held.clear();
    }

    // The ids of the first `count` sessions that finished their handshake.
    std::vector<uint32_t> waitForConnected(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        connectedChanged.wait_for(lock, std::chrono::seconds(30), [&] { return connected.size() >= count; });
        return connected;
    }

    IBeastWebSocketServer* server = nullptr;
    std::mutex mutex;
    std::condition_variable connectedChanged;
    std::vector<uint32_t> connected; // guarded by mutex
    std::vector<std::shared_ptr<CRandomAccessStream>> held; // guarded by mutex
    size_t binaryCount = 0;                                 // guarded by mutex
    size_t disconnectedCount = 0;                           // guarded by mutex
};

class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process's logger is made on first use; the worker makes it before its loops run.
        BOOST_LOG_TRIVIAL(trace) << "the WebSocket server starts";
        server = std::make_shared<CBeastWebSocketServer>(0, &consumer, CoreSettings{});
        consumer.server = server.get();
        loop = std::thread([this] { server->Run(); });
        listener.emplace(clientContext, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    }
    void TearDown() override
    {
        server->Stop();
        loop.join();
        consumer.releaseHeld();
    }

    // A loopback connection whose server side is handed to the WebSocket server.
    tcp::socket handOver(bool& accepted)
    {
        tcp::socket client(clientContext);
        client.connect(listener->local_endpoint());
        tcp::socket serverSide = listener->accept();
        accepted = server->HandleSocketTransferRequest(UniqueFd(serverSide.release()));
        return client;
    }

    QueueingConsumer consumer;
    std::shared_ptr<CBeastWebSocketServer> server;
    std::thread loop;
    asio::io_context clientContext;
    std::optional<tcp::acceptor> listener;
};

TEST_F(ServerFixture, TextsLeaveFirstThenAudioThenVideoOldestFirst)
{
    bool accepted = false;
    websocket::stream<tcp::socket> browser(handOver(accepted));
    ASSERT_TRUE(accepted);
    browser.handshake("127.0.0.1", "/");
    const std::vector<uint32_t> clientIds = consumer.waitForConnected(1);
    ASSERT_EQ(clientIds, std::vector<uint32_t>{0u});
    browser.write(asio::buffer(std::string("go")));
    std::vector<std::string> received;
    for (int i = 0; i < 4; ++i) {
        boost::beast::flat_buffer buffer;
        browser.read(buffer);
        received.push_back(boost::beast::buffers_to_string(buffer.data()));
    }
    const std::vector<std::string> expected{"text", frameOfType(kMediaAudio, 'c'), frameOfType(kMediaVideo, 'b'),
                                            frameOfType(kMediaVideo, 'a')};
    EXPECT_EQ(received, expected);
}

// A numbered message: the sender, its sequence number, then filler that repeats the number.
std::string numbered(uint8_t type, uint32_t sender, uint32_t sequence)
{
    std::string message(1, static_cast<char>(type));
    message += std::to_string(sender) + ":" + std::to_string(sequence) + ":";
    message.append(100 + sequence % 1500, static_cast<char>('a' + sequence % 26));
    return message;
}

TEST_F(ServerFixture, SessionsOnSeveralLoopsKeepEachOnesOrderUnderConcurrentSenders)
{
    constexpr size_t kBrowsers = 2 * CBeastWebSocketServer::kMaxLoops;
    constexpr uint32_t kSenders = 3;
    constexpr uint32_t kPerSender = 300;
    std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> browsers;
    for (size_t i = 0; i < kBrowsers; ++i) {
        bool accepted = false;
        browsers.push_back(std::make_unique<websocket::stream<tcp::socket>>(handOver(accepted)));
        ASSERT_TRUE(accepted);
        browsers.back()->handshake("127.0.0.1", "/");
    }
    const std::vector<uint32_t> clientIds = consumer.waitForConnected(kBrowsers);
    ASSERT_EQ(clientIds.size(), kBrowsers);
    for (const uint32_t clientId : clientIds) {
        server->SetPacketDropAllowed(clientId, false);
    }
    // Each sender thread sends texts and video frames (its own media stream) to every browser.
    std::vector<std::thread> senders;
    for (uint32_t sender = 0; sender < kSenders; ++sender) {
        senders.emplace_back([&, sender] {
            for (uint32_t sequence = 0; sequence < kPerSender; ++sequence) {
                for (const uint32_t clientId : clientIds) {
                    const std::string text = numbered('T', sender, sequence);
                    server->SendText(clientId, text, sequence);
                    const std::string frame = numbered(kMediaVideo, sender, sequence);
                    server->SendBinary(clientId, sender + 1,
                                       QueuedPacket(frame.data(), static_cast<uint32_t>(frame.size()), sequence));
                }
            }
        });
    }
    // Every browser gets every message whole, and each sender's texts and frames in order.
    std::vector<std::string> failures(kBrowsers);
    std::vector<std::thread> readers;
    for (size_t i = 0; i < kBrowsers; ++i) {
        readers.emplace_back([&, i] {
            std::map<std::pair<uint8_t, uint32_t>, uint32_t> nextOf; // (kind, sender) -> sequence
            for (uint32_t received = 0; received < 2 * kSenders * kPerSender && failures[i].empty(); ++received) {
                boost::beast::flat_buffer buffer;
                browsers[i]->read(buffer);
                const std::string message = boost::beast::buffers_to_string(buffer.data());
                const uint8_t kind = browsers[i]->got_text() ? uint8_t{'T'} : uint8_t{kMediaVideo};
                const uint32_t sender = static_cast<uint32_t>(std::stoul(message.substr(1)));
                uint32_t& next = nextOf[{kind, sender}];
                if (message != numbered(kind, sender, next)) {
                    failures[i] = "expected sequence " + std::to_string(next) + " of sender " + std::to_string(sender) +
                                  ", got " + message.substr(0, 16);
                }
                ++next;
            }
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }
    for (auto& reader : readers) {
        reader.join();
    }
    for (size_t i = 0; i < kBrowsers; ++i) {
        EXPECT_EQ(failures[i], "") << "browser " << i;
    }
}

TEST_F(ServerFixture, UnknownClientsAndHandOversAfterTheStop)
{
    EXPECT_TRUE(server->IsPacketDropAllowed(77));
    EXPECT_FALSE(server->SendText(77, "x", 0));
    EXPECT_FALSE(server->RemoveClient(77));
    EXPECT_EQ(server->GetClientInfo(77), (std::pair<std::string, std::string>{}));
    bool accepted = false;
    tcp::socket first = handOver(accepted);
    EXPECT_TRUE(accepted);
    server->Stop();
    tcp::socket late = handOver(accepted);
    EXPECT_FALSE(accepted);
}

// The supervisor counts a browser once its hand-over is answered: the answer waits until a
// loop has adopted the socket, and a hand-over no loop takes in time is refused, its socket
// closed and no client id used.
TEST(HandOverAnswerTest, AHandOverIsAnsweredOnceItsLoopHasAdoptedTheSocket)
{
    BOOST_LOG_TRIVIAL(trace) << "the WebSocket server starts";
    QueueingConsumer consumer;
    CoreSettings settings;
    settings.HandOverWaitMs = 1000;
    auto server = std::make_shared<CBeastWebSocketServer>(0, &consumer, settings);
    consumer.server = server.get();
    asio::io_context clientContext;
    tcp::acceptor listener(clientContext, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto handOver = [&](bool& accepted) {
        tcp::socket client(clientContext);
        client.connect(listener.local_endpoint());
        timeval timeout{20, 0};
        ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        tcp::socket serverSide = listener.accept();
        accepted = server->HandleSocketTransferRequest(UniqueFd(serverSide.release()));
        return client;
    };

    // The loops do not run yet.
    bool accepted = true;
    tcp::socket unserved = handOver(accepted);
    EXPECT_FALSE(accepted);
    char byte = 0;
    boost::system::error_code error;
    unserved.read_some(asio::buffer(&byte, 1), error);
    EXPECT_EQ(error, asio::error::eof) << error.message();

    std::thread loop([&] { server->Run(); });
    websocket::stream<tcp::socket> browser(handOver(accepted));
    EXPECT_TRUE(accepted);
    browser.handshake("127.0.0.1", "/");
    EXPECT_EQ(consumer.waitForConnected(1), std::vector<uint32_t>{0u});
    server->Stop();
    loop.join();
}

TEST_F(ServerFixture, ASessionStopsReadingOnceItsHeldMessagesReachTheByteBoundAndGoesOnWhenReleased)
{
    bool accepted = false;
    websocket::stream<tcp::socket> browser(handOver(accepted));
    ASSERT_TRUE(accepted);
    browser.handshake("127.0.0.1", "/");
    browser.binary(true);
    // Far fewer messages than the count bound, and far more bytes than the byte bound and the
    // socket buffers together.
    constexpr size_t kMessages = 40;
    constexpr size_t kMessageBytes = 1024 * 1024;
    constexpr size_t kHeldAtTheBound = CClientSession::kMaxHeldBytes / kMessageBytes;
    std::atomic<pid_t> writerThread{0};
    std::atomic<size_t> written{0};
    std::thread writer([&] {
        writerThread.store(gettid());
        const std::string message(kMessageBytes, 'm');
        boost::beast::error_code error;
        for (size_t i = 0; i < kMessages && !error; ++i) {
            browser.write(asio::buffer(message), error);
            written.fetch_add(1);
        }
    });
    // 40 MiB of masked frames take a while under ThreadSanitizer on a busy machine.
    constexpr std::chrono::seconds kPatience(60);
    EXPECT_TRUE(NsTest::eventually([&] { return consumer.heldCount() >= kHeldAtTheBound; }, kPatience));
    // The writer waits for a session that no longer reads, and the loops have nothing to do.
    EXPECT_TRUE(NsTest::eventually([&] { return writerThread.load() != 0 && NsTest::otherThreadsBlocked(); }));
    EXPECT_EQ(consumer.heldCount(), kHeldAtTheBound);
    EXPECT_LT(written.load(), kMessages);
    // Handled messages let the session read on, until everything has come.
    const auto releasedAll = [&] {
        consumer.releaseHeld();
        return consumer.receivedBinaryCount() == kMessages;
    };
    EXPECT_TRUE(NsTest::eventually(releasedAll, kPatience));
    ::shutdown(browser.next_layer().native_handle(), SHUT_RDWR); // a writer still waiting gives up
    writer.join();
}

TEST_F(ServerFixture, ASessionThatStoppedReadingNoticesABrowserThatResetsOrShutsItsSide)
{
    // The consumer holds every message, so the session reads no more; only the socket's state
    // can tell it that the browser has gone.
    struct Case {
        const char* how;
        bool reset;
    };
    for (const Case& one : {Case{"reset", true}, Case{"shut down", false}}) {
        SCOPED_TRACE(one.how);
        const size_t before = consumer.disconnections();
        bool accepted = false;
        websocket::stream<tcp::socket> browser(handOver(accepted));
        ASSERT_TRUE(accepted);
        browser.handshake("127.0.0.1", "/");
        browser.binary(true);
        constexpr size_t kMessageBytes = 1024 * 1024;
        const size_t heldAtTheBound = consumer.heldCount() + CClientSession::kMaxHeldBytes / kMessageBytes;
        const std::string message(kMessageBytes, 'm');
        // Exactly what the session takes before it stops reading: a shutdown arrives behind
        // whatever is still in flight.
        for (size_t i = 0; i < CClientSession::kMaxHeldBytes / kMessageBytes; ++i) {
            browser.write(asio::buffer(message));
        }
        ASSERT_TRUE(NsTest::eventually([&] { return consumer.heldCount() >= heldAtTheBound; }));
        if (one.reset) {
            const linger reset{1, 0};
            ::setsockopt(browser.next_layer().native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
            browser.next_layer().close();
        } else {
            ::shutdown(browser.next_layer().native_handle(), SHUT_WR);
        }
        EXPECT_TRUE(NsTest::eventually([&] { return consumer.disconnections() == before + 1; }));
    }
}

} // namespace
