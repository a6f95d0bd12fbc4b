// Channels over RTMPT on loopback: our client against our listening channel, and our client
// through our HTTP listener to nginx's RTMP module.

#include "CapturingLogger.h"
#include "ChannelImpl.h"
#include "ChannelTesting.h"
#include "PeerProcess.h"
#include "RelayTesting.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using NsTest::countEvents;
using NsTest::eventually;

namespace {

struct ObservedChannel {
    std::shared_ptr<Channel> channel = std::make_shared<Channel>();
    std::shared_ptr<NsTest::RecordingObserver> events = std::make_shared<NsTest::RecordingObserver>();
    std::shared_ptr<NsTest::LockedSink> sink = std::make_shared<NsTest::LockedSink>();

    ObservedChannel()
    {
        subscribeEvent(channel, events, "CONNECTING_CHANNEL", AllEvents);
        channel->setDefaultMessageSink(sink);
    }

    size_t count(EEventId id) { return countEvents(*events, id); }

    bool received(const std::string& command)
    {
        const auto names = NsTest::commandNames(sink->messages());
        return std::find(names.begin(), names.end(), command) != names.end();
    }
};

std::string rtmptUrl(int port, const std::string& path)
{
    return "rtmpt://127.0.0.1:" + std::to_string(port) + "/" + path;
}

} // namespace

TEST(RtmptChannels, ClientAndListeningChannelTalkThroughTheTunnel)
{
    ObservedChannel server;
    const int port = NsTest::freeLoopbackPort();
    server.channel->listen(ProtocolRtmpt, static_cast<unsigned>(port));
    ASSERT_TRUE(eventually([&] { return server.count(Listening) == 1; }, 5s));
    EXPECT_EQ(getPropertyValue<EProtocolId>(server.events->calls()[0].properties, PropAcceptedProtocol), ProtocolRtmpt);

    ObservedChannel client;
    client.channel->connect(rtmptUrl(port, "live"), "", "");
    ASSERT_TRUE(eventually([&] { return client.count(ChannelConnected) == 1; }, 10s));
    ASSERT_TRUE(eventually([&] { return server.count(ChannelConnected) == 1; }, 10s));
    EXPECT_EQ(client.channel->getProtocolId(), ProtocolRtmpt);

    std::shared_ptr<Channel> accepted;
    for (const auto& call : server.events->calls()) {
        if (call.id == ChannelConnected) {
            accepted = getPropertyValue<std::shared_ptr<Channel>>(call.properties, PropChannel);
        }
    }
    ASSERT_TRUE(accepted);
    auto acceptedEvents = std::make_shared<NsTest::RecordingObserver>();
    subscribeEvent(accepted, acceptedEvents, "", AllEvents);
    auto acceptedSink = std::make_shared<NsTest::LockedSink>();
    accepted->setDefaultMessageSink(acceptedSink);

    // Messages larger than a chunk, both ways, and a burst that shares requests.
    const std::string big(20000, 'b');
    client.channel->send(NsTest::makeMessage(Amf0Data, big, 7), PriorityData);
    ASSERT_TRUE(eventually([&] { return acceptedSink->messages().size() == 1; }, 10s));
    EXPECT_EQ(acceptedSink->messages()[0].payload, big);
    for (int i = 0; i < 20; ++i) {
        accepted->send(NsTest::makeMessage(Amf0Data, "reply " + std::to_string(i), 9), PriorityData);
    }
    ASSERT_TRUE(eventually([&] { return client.sink->messages().size() == 20; }, 10s));
    EXPECT_EQ(client.sink->messages()[19].payload, "reply 19");

    // The client's close is acknowledged at once and ends the session on the server side.
    const auto started = std::chrono::steady_clock::now();
    client.channel->close(false);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_TRUE(eventually([&] { return countEvents(*acceptedEvents, Disconnected) == 1; }, 5s));
    EXPECT_EQ(client.count(Disconnected), 0u);
}

TEST(RtmptChannels, ClientConnectsThroughOurListenerToNginx)
{
    NsTest::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
    NsTest::RelayedRtmptServer server(nginx.port());
    ASSERT_TRUE(server.ready());

    ObservedChannel client;
    client.channel->connect(server.url("live"), "", "");
    ASSERT_TRUE(eventually([&] { return client.count(ChannelConnected) == 1; }, 10s)) << nginx.errorLog();
    client.channel->send(NsTest::connectCommand("live", server.url("live")), PriorityData);
    ASSERT_TRUE(eventually([&] { return client.received("_result"); }, 10s)) << nginx.errorLog();
    client.channel->close(false);
    EXPECT_EQ(server.relay->sessionCount(), 1u);
}

TEST(RtmptChannels, RefusedPortGivesOneConnectFailed)
{
    ObservedChannel client;
    const int port = NsTest::freeLoopbackPort();
    client.channel->connect(rtmptUrl(port, "live"), "", "");
    ASSERT_TRUE(eventually([&] { return client.count(ChannelConnectFailed) == 1; }, 5s));
    const auto failed = client.events->calls()[0].properties;
    EXPECT_EQ(getPropertyValue<int>(failed, PropPort), port);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(client.count(ChannelConnectFailed), 1u);
    EXPECT_EQ(client.count(Disconnected), 0u);
    client.channel->close(true);
}
