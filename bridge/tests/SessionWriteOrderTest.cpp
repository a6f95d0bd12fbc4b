// The WebSocket server in-process, with a Beast client over loopback: what leaves first, how
// hand-overs are numbered, and what an unknown id or a stopped loop gives.

#include "BeastWebSocketServer.h"

#include "bridge/MediaFrame.h"

#include <boost/asio/connect.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <future>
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
        connected.set_value(clientId);
    }
    void OnClientHostResolved(uint32_t, const std::string&) override {}
    void OnClientDisconnected(uint32_t clientId, const std::string&, const std::string&) override
    {
        server->EraseClient(clientId);
    }
    void OnTextMessage(uint32_t clientId, const std::shared_ptr<CRandomAccessStream>&) override
    {
        const std::string video1 = frameOfType(kMediaVideo, 'a');
        const std::string key = frameOfType(kMediaVideoKeyFrame, 'b');
        const std::string audio = frameOfType(kMediaAudio, 'c');
        server->SendBinary(clientId, 2, reinterpret_cast<const uint8_t*>(video1.data()), 2, 30);
        server->SendBinary(clientId, 3, reinterpret_cast<const uint8_t*>(key.data()), 2, 20);
        server->SendBinary(clientId, 1, reinterpret_cast<const uint8_t*>(audio.data()), 2, 40);
        server->SendText(clientId, "text", 50);
    }
    void OnBinaryMessage(uint32_t, const std::shared_ptr<CRandomAccessStream>&) override {}

    IBeastWebSocketServer* server = nullptr;
    std::promise<uint32_t> connected;
};

class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = std::make_shared<CBeastWebSocketServer>(0, &consumer, CoreSettings{});
        consumer.server = server.get();
        loop = std::thread([this] { server->Run(); });
        listener.emplace(clientContext, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    }
    void TearDown() override
    {
        server->Stop();
        loop.join();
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
    const uint32_t clientId = consumer.connected.get_future().get();
    EXPECT_EQ(clientId, 0u);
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

} // namespace
