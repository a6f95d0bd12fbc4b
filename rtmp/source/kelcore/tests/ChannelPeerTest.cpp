// A Channel against real peers on loopback: nginx's RTMP module, our own listening channel, a
// refused port and a server that never answers the handshake.

#include "CapturingLogger.h"
#include "ChannelImpl.h"
#include "ChannelTesting.h"
#include "PeerProcess.h"
#include "TestCertificates.h"

#include "rtmp/TlsOptions.h"

#include "rtmp/Exception.h"

#include <gtest/gtest.h>


using namespace std::chrono_literals;
using NsTest::eventually;
using NsTest::openDescriptors;

namespace {

// Records every event of the client channel and collects its messages in a sink. The channel is
// closed on every exit from a test, including a failed ASSERT.
struct ClientChannel {
    std::shared_ptr<Channel> channel = std::make_shared<Channel>();
    std::shared_ptr<NsTest::RecordingObserver> events = std::make_shared<NsTest::RecordingObserver>();
    std::shared_ptr<NsTest::LockedSink> sink = std::make_shared<NsTest::LockedSink>();

    ClientChannel()
    {
        subscribeEvent(channel, events, "CONNECTING_CHANNEL", AllEvents);
        channel->setDefaultMessageSink(sink);
    }
    ~ClientChannel() { channel->close(true); }

    size_t count(EEventId id) { return NsTest::countEvents(*events, id); }
};

} // namespace

TEST(ChannelWithNginx, ConnectsReceivesControlMessagesAndAnswersPings)
{
    NsTest::NginxRtmpServer nginx(NsTest::NginxRtmpServer::Options::withDirectives("ping 1s; ping_timeout 1s;"));
    ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
    ClientChannel client;
    client.channel->connect(nginx.url(), "", "");
    // ChannelConnected must come exactly once within ten seconds; the nginx error log is printed
    // on failure.
    ASSERT_TRUE(eventually([&] { return client.count(ChannelConnected) == 1; }, 10s)) << nginx.errorLog();

    // The interpreter's events tell what the server's control messages said.
    auto interpreterEvents = std::make_shared<NsTest::RecordingObserver>();
    // Subscribed only after connecting, so only events from the connect command onward are
    // counted.
    subscribeEvent(client.channel->protocolStack()->getLayer(ComponentInterpreter), interpreterEvents, "", AllEvents);

    EXPECT_TRUE(client.channel->send(NsTest::connectCommand("live", nginx.url()), PriorityData));
    ASSERT_TRUE(eventually(
        [&] {
            const auto names = NsTest::commandNames(client.sink->messages());
            return std::find(names.begin(), names.end(), "_result") != names.end();
        },
        10s))
        << nginx.errorLog();
    // Each control message of the connect exchange must be reported at least once: window size,
    // bandwidth and chunk size.
    EXPECT_GE(NsTest::countEvents(*interpreterEvents, SetWindowSize), 1u);
    EXPECT_GE(NsTest::countEvents(*interpreterEvents, SetDownStreamBandwidth), 1u);
    EXPECT_GE(NsTest::countEvents(*interpreterEvents, ChangeInChunkSize), 1u);

    // nginx pings every second and drops a client that does not answer within a second.
    std::this_thread::sleep_for(3500ms);
    // 3500 ms spans about three ping rounds; no Disconnected and a live connection show that each
    // ping was answered in time.
    EXPECT_EQ(client.count(Disconnected), 0u) << nginx.errorLog();
    EXPECT_TRUE(client.channel->isConnected());
}

// The reserved port has no listener, so the connect is refused. The count is checked with no
// waiting, so the failure event must be delivered before connect returns.
TEST(ChannelFailures, RefusedPortGivesOneConnectFailedBeforeConnectReturns)
{
    ClientChannel client;
    const NsTest::ReservedLoopbackPort reserved;
    const int port = reserved.port();
    client.channel->connect("rtmp://127.0.0.1:" + std::to_string(port) + "/live", "", "");
    ASSERT_EQ(client.count(ChannelConnectFailed), 1u);
    // Taking the first recorded call assumes the failure is the first event; it must carry the
    // host and port from the URL.
    const auto failed = client.events->calls()[0].properties;
    EXPECT_EQ(getPropertyValue<std::string>(failed, PropHost), "127.0.0.1");
    EXPECT_EQ(getPropertyValue<int>(failed, PropPort), port);
    // The short wait catches a late duplicate or a stray Disconnected or ChannelConnected.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(client.count(Disconnected), 0u);
    EXPECT_EQ(client.count(ChannelConnected), 0u);
}

TEST(ChannelFailures, InvalidAndUnsupportedUrls)
{
    NsTest::ScopedLogger logger(NsCommon::LogError);
    ClientChannel client;
    int code = -1;
    try {
        // Without a scheme separator, connect must throw with code 37. The protocol id stays none,
        // no event fires, and the error is logged.
        client.channel->connect("localhost/live", "", "");
    } catch (Exception& e) {
        code = e.getCode();
    }
    EXPECT_EQ(code, 37);
    EXPECT_EQ(client.channel->getProtocolId(), ProtocolNone);
    EXPECT_TRUE(client.events->calls().empty());
    bool logged = false;
    for (const auto& record : logger->records()) {
        logged |= record.text == "[Channel]: Invalid Url";
    }
    EXPECT_TRUE(logged);
}

TEST(ChannelFailures, HandshakeThatNeverCompletesFailsTheAttempt)
{
    // A listening socket that is never accepted from: TCP connects, the RTMP handshake never ends.
    int port = 0;
    // Backlog of 4: the kernel completes the TCP connect, but no accept happens, so the RTMP
    // handshake never ends.
    const int listener = NsTest::listenOnLoopbackPort(port, 4);
    ASSERT_GE(listener, 0);

    NsTest::ScopedLogger logger(NsCommon::LogError);
    ClientChannel client;
    // A 300 ms timeout must lead to one ChannelConnectFailed within five seconds; the extra 200 ms
    // then check that no second failure or Disconnected follows.
    client.channel->setHandshakeTimeout(300);
    client.channel->connect("rtmp://127.0.0.1:" + std::to_string(port) + "/live", "", "");
    EXPECT_TRUE(eventually([&] { return client.count(ChannelConnectFailed) == 1; }, 5s));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(client.count(ChannelConnectFailed), 1u);
    EXPECT_EQ(client.count(Disconnected), 0u);
    EXPECT_EQ(client.count(ChannelConnected), 0u);
    close(listener);
}

TEST(ChannelServerSide, ListeningChannelHandsOverConnectedChannels)
{
    auto server = std::make_shared<Channel>();
    auto serverEvents = std::make_shared<NsTest::RecordingObserver>();
    subscribeEvent(server, serverEvents, "", AllEvents);
    const NsTest::ReservedLoopbackPort reserved;
    const int port = reserved.port();
    server->listen(ProtocolRtmp, static_cast<unsigned>(port));
    // Listening must be reported before any client connects.
    ASSERT_TRUE(eventually([&] { return NsTest::countEvents(*serverEvents, Listening) == 1; }, 5s));

    ClientChannel client;
    client.channel->connect("rtmp://127.0.0.1:" + std::to_string(port) + "/live", "", "");
    ASSERT_TRUE(eventually([&] { return client.count(ChannelConnected) == 1; }, 10s));
    // Both ends must report the connection; the server's event carries the accepted channel in
    // PropChannel.
    ASSERT_TRUE(eventually([&] { return NsTest::countEvents(*serverEvents, ChannelConnected) == 1; }, 10s));

    std::shared_ptr<Channel> accepted;
    // If several ChannelConnected calls were recorded, the last one wins; one is expected.
    for (const auto& call : serverEvents->calls()) {
        if (call.id == ChannelConnected) {
            accepted = getPropertyValue<std::shared_ptr<Channel>>(call.properties, PropChannel);
        }
    }
    ASSERT_TRUE(accepted);
    auto acceptedSink = std::make_shared<NsTest::LockedSink>();
    accepted->setDefaultMessageSink(acceptedSink);

    // Stream 0 both ways, with messages larger than one chunk.
    const std::string big(5000, 'b');
    EXPECT_TRUE(client.channel->send(NsTest::makeMessage(Amf0Data, big, 7), PriorityData));
    ASSERT_TRUE(eventually([&] { return acceptedSink->messages().size() == 1; }, 5s));
    EXPECT_EQ(acceptedSink->messages()[0].payload, big);
    EXPECT_TRUE(accepted->send(NsTest::makeMessage(Amf0Data, "reply", 9), PriorityData));
    ASSERT_TRUE(eventually([&] { return client.sink->messages().size() == 1; }, 5s));
    EXPECT_EQ(client.sink->messages()[0].payload, "reply");

    // Sub-channels carry their own message streams.
    auto clientStream = client.channel->createSubChannel();
    auto serverStream = accepted->createSubChannel();
    auto streamSink = std::make_shared<NsTest::LockedSink>();
    serverStream->setMessageSink(streamSink);
    // Both sub-channels take stream id 1 before sending, so the audio must reach the server's
    // stream sink with id 1 rather than the default sink.
    EXPECT_TRUE(serverStream->setStreamId(1));
    EXPECT_TRUE(clientStream->setStreamId(1));
    EXPECT_TRUE(clientStream->send(NsTest::makeMessage(Audio, "sound", 3, 1), PriorityAudio));
    ASSERT_TRUE(eventually([&] { return streamSink->messages().size() == 1; }, 5s));
    EXPECT_EQ(streamSink->messages()[0].streamId, 1u);

    // The peer's close reaches the other side once.
    accepted->close(false);
    // Closing the accepted side must give the client exactly one Disconnected; the recheck after
    // 100 ms catches a duplicate.
    EXPECT_TRUE(eventually([&] { return client.count(Disconnected) == 1; }, 5s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(client.count(Disconnected), 1u);
}

TEST(ChannelLifecycle, CloseDrainsOrDiscardsAndLeavesNothingBehind)
{
    {
        // Threads that stay for the life of the process (the handshake timer, a sanitizer's
        // own) are started before counting.
        const NsTest::ReservedLoopbackPort refused;
        ClientChannel warmUp;
        // A connect to a refused port starts the threads that live for the whole process before
        // the baseline is taken, so they do not count as leaks.
        warmUp.channel->connect("rtmp://127.0.0.1:" + std::to_string(refused.port()) + "/live", "", "");
    }
    const size_t descriptorsBefore = openDescriptors();
    const size_t threadsBefore = NsTest::threadBaseline();
    {
        auto server = std::make_shared<Channel>();
        const NsTest::ReservedLoopbackPort reserved;
        const int port = reserved.port();
        auto serverEvents = std::make_shared<NsTest::RecordingObserver>();
        subscribeEvent(server, serverEvents, "", AllEvents);
        server->listen(ProtocolRtmp, static_cast<unsigned>(port));
        ASSERT_TRUE(eventually([&] { return NsTest::countEvents(*serverEvents, Listening) == 1; }, 5s));

        ClientChannel client;
        // The protocol id is none until connected, becomes RTMP on connect, and stays RTMP after
        // close.
        EXPECT_EQ(client.channel->getProtocolId(), ProtocolNone);
        client.channel->connect("rtmp://127.0.0.1:" + std::to_string(port) + "/live", "", "");
        ASSERT_TRUE(eventually([&] { return client.count(ChannelConnected) == 1; }, 10s));
        EXPECT_EQ(client.channel->getProtocolId(), ProtocolRtmp);

        // Queued messages leave before the connection closes.
        client.channel->setDrainRounds(50, 20);
        for (int i = 0; i < 20; ++i) {
            EXPECT_TRUE(client.channel->send(NsTest::makeMessage(Amf0Data, std::string(1000, 'q'), i), PriorityData));
        }
        client.channel->close(false);
        EXPECT_FALSE(client.channel->isConnected());
        EXPECT_EQ(client.channel->getProtocolId(), ProtocolRtmp);

        auto never = std::make_shared<Channel>();
        // Closing a channel that never connected must simply return.
        never->close(false); // never connected: nothing to do
    }
    // Once everything in the block is destroyed, running threads and open descriptors must fall
    // back to their baselines within five seconds.
    EXPECT_TRUE(eventually([&] { return NsTest::runningThreads() <= threadsBefore; }, 5s))
        << threadsBefore << " -> " << NsTest::runningThreads();
    EXPECT_TRUE(eventually([&] { return openDescriptors() <= descriptorsBefore; }, 5s));
}

TEST(ChannelWithNginx, RtmpsAuthenticatesTheServer)
{
    const auto& made = NsTest::certificates();
    ASSERT_TRUE(made.ready());
    struct Case {
        const char* certificate;
        const char* host;
        const char* trusted;
        bool verify;
        bool connects;
    };
    // Each case gives the certificate nginx serves, the host written in the URL, the trusted CA
    // file, whether the server is verified, and whether the connect should succeed.
    const Case cases[] = {
        {"right", "localhost", "ca", true, true},
        {"wrong", "localhost", "ca", true, false},      // issued for another name
        {"stranger", "localhost", "ca", true, false},   // issued by an unknown authority
        {"right", "127.0.0.1", "ca", true, false},      // the name does not match the address
        {"stranger", "localhost", "ca", false, true},   // verification off: connects, with a warning
    };
    // Saved and restored at the end, because every case replaces the process-wide default TLS
    // options.
    const TlsOptions previous = NsCommon::getDefaultTlsOptions();
    for (const auto& c : cases) {
        NsTest::NginxRtmpServer nginx(NsTest::NginxRtmpServer::Options::withTls(
            made.path(std::string(c.certificate) + ".pem"), made.path(std::string(c.certificate) + ".key")));
        ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
        TlsOptions options;
        options.m_bVerifyServer = c.verify;
        options.m_caFile = made.path(std::string(c.trusted) + ".pem");
        NsCommon::setDefaultTlsOptions(options);

        NsTest::ScopedLogger logger(NsCommon::LogError);
        ClientChannel client;
        client.channel->connect(nginx.tlsUrl(c.host), "", "");
        if (c.connects) {
            EXPECT_TRUE(eventually([&] { return client.count(ChannelConnected) == 1; }, 10s)) << c.certificate;
            EXPECT_TRUE(client.channel->send(NsTest::connectCommand("live", nginx.tlsUrl(c.host)), PriorityData));
            EXPECT_TRUE(eventually([&] { return !client.sink->messages().empty(); }, 10s)) << nginx.errorLog();
        } else {
            // Checked without waiting, so a failed verification must be reported before connect
            // returns, as with a refused port.
            EXPECT_EQ(client.count(ChannelConnectFailed), 1u) << c.certificate << " " << c.host;
            EXPECT_EQ(client.count(ChannelConnected), 0u);
        }
        bool warned = false;
        for (const auto& record : logger->records()) {
            warned |= record.text.find("verification is switched off") != std::string::npos;
        }
        // The "verification is switched off" warning must appear exactly when verification is off.
        EXPECT_EQ(warned, !c.verify) << c.certificate;
    }
    NsCommon::setDefaultTlsOptions(previous);
}
