// Channels over RTMPT on loopback: our client against our listening channel, and our client
// through our HTTP listener to nginx's RTMP module.

#include "CapturingLogger.h"
#include "ChannelImpl.h"
#include "ChannelTesting.h"
#include "PeerProcess.h"
#include "RelayTesting.h"
#include "ScriptedServer.h"
#include "StreamProbe.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

using namespace std::chrono_literals;
using NsTest::countEvents;
using NsTest::eventually;

namespace {

// Bundles a channel with an event recorder and a message sink, wired in the constructor so that
// nothing is missed once a test calls listen or connect.
struct ObservedChannel {
    std::shared_ptr<Channel> channel = std::make_shared<Channel>();
    std::shared_ptr<NsTest::RecordingObserver> events = std::make_shared<NsTest::RecordingObserver>();
    std::shared_ptr<NsTest::LockedSink> sink = std::make_shared<NsTest::LockedSink>();

    ObservedChannel()
    {
        // The subscription happens before any listen or connect, so the first events are recorded
        // as well.
        subscribeEvent(channel, events, "CONNECTING_CHANNEL", AllEvents);
        channel->setDefaultMessageSink(sink);
    }

    size_t count(EEventId id) { return countEvents(*events, id); }

    // True once any message that reached the sink carries this command name.
    bool received(const std::string& command)
    {
        const auto names = NsTest::commandNames(sink->messages());
        return std::find(names.begin(), names.end(), command) != names.end();
    }
};

// The channel a listening channel accepted last (null if none).
std::shared_ptr<Channel> acceptedChannel(ObservedChannel& listening)
{
    std::shared_ptr<Channel> accepted;
    // Walks every recorded event and keeps the PropChannel of the last ChannelConnected, so a
    // later accept replaces an earlier one.
    for (const auto& call : listening.events->calls()) {
        if (call.id == ChannelConnected) {
            accepted = getPropertyValue<std::shared_ptr<Channel>>(call.properties, PropChannel);
        }
    }
    return accepted;
}

// An AMF0 string value.
std::string amfString(const std::string& text)
{
    // The AMF0 string marker, then the length as two big-endian bytes, then the text: "ours"
    // becomes 0x02, 0x00, 0x04 and the four characters.
    return std::string(1, '\x02') + static_cast<char>(text.size() >> 8) + static_cast<char>(text.size() & 0xFF) + text;
}

// A command on `streamId` whose arguments follow a null command object.
std::shared_ptr<IRtmpMessage> command(const std::string& name, int transaction, const std::string& arguments,
                                      unsigned streamId = 0)
{
    // An empty argument string sends no argument chunk, so createStream carries only its name,
    // transaction and the null command object.
    auto body = NsKelCalvane::serializeCommandFormat(
        CommandFormat(name, transaction, nullptr, arguments.empty() ? nullptr : NsTest::chunkOf(arguments)));
    return IRtmpMessage::Create(NsTest::messageSheet(Amf0Command, body, body->getSize(), 0, streamId));
}

// One audio or video tag: its type byte, its full 32-bit timestamp and its data bytes without the
// tag header.
struct FlvTag {
    uint8_t type;
    unsigned timestamp;
    std::string data;
};

// The audio and video tags of an FLV file.
std::vector<FlvTag> readFlvTags(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file into memory before parsing it.
    const std::string file((std::istreambuf_iterator<char>(in)), {});
    std::vector<FlvTag> tags;
    const auto byteAt = [&](size_t at) { return static_cast<unsigned>(static_cast<uint8_t>(file[at])); };
    // Parsing starts after the 9-byte FLV header and the 4-byte previous-tag-size field; each step
    // needs the complete 11-byte tag header to be present.
    for (size_t at = 13; at + 11 <= file.size();) {
        const unsigned size = byteAt(at + 1) << 16 | byteAt(at + 2) << 8 | byteAt(at + 3);
        // The byte at offset 7 holds the upper 8 bits of the timestamp: the bytes 00 01 F4 with an
        // extension byte of 00 give 500.
        const unsigned timestamp = byteAt(at + 7) << 24 | byteAt(at + 4) << 16 | byteAt(at + 5) << 8 | byteAt(at + 6);
        // A tag whose data runs past the end of the file ends the scan, so a truncated last tag is
        // dropped.
        if (at + 11 + size > file.size()) {
            break;
        }
        // Any other tag type, such as script data, is skipped.
        if (byteAt(at) == Audio || byteAt(at) == Video) {
            tags.push_back({static_cast<uint8_t>(byteAt(at)), timestamp, file.substr(at + 11, size)});
        }
        // Moves past the 11-byte header, the data and the 4-byte size field that follows each tag.
        at += 11 + size + 4;
    }
    return tags;
}

// An ffmpeg argument list that generates a 160x120 test picture and a 440 Hz tone for `seconds`
// seconds, encoded as FLV and written to `url` if one is given, or else to `output`.
std::vector<std::string> mediaCommand(const std::string& url, const std::string& output, int seconds)
{
    return {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
            "testsrc=size=160x120:rate=10", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
            "-t", std::to_string(seconds), "-c:v", "flv", "-c:a", "aac", "-f", "flv", url.empty() ? output : url};
}

std::string rtmptUrl(int port, const std::string& path)
{
    return "rtmpt://127.0.0.1:" + std::to_string(port) + "/" + path;
}

} // namespace

TEST(RtmptChannels, ClientAndListeningChannelTalkThroughTheTunnel)
{
    ObservedChannel server;
    const NsTest::ReservedLoopbackPort reserved;
    const int port = reserved.port();
    server.channel->listen(ProtocolRtmpt, static_cast<unsigned>(port));
    // Listening has to be the first recorded event, because the next line reads calls()[0] for the
    // accepted protocol.
    ASSERT_TRUE(eventually([&] { return server.count(Listening) == 1; }, 5s));
    EXPECT_EQ(getPropertyValue<EProtocolId>(server.events->calls()[0].properties, PropAcceptedProtocol), ProtocolRtmpt);

    ObservedChannel client;
    client.channel->connect(rtmptUrl(port, "live"), "", "");
    // Both ends must report the connection: the client for its own connect, and the listener for
    // the accept.
    ASSERT_TRUE(eventually([&] { return client.count(ChannelConnected) == 1; }, 10s));
    ASSERT_TRUE(eventually([&] { return server.count(ChannelConnected) == 1; }, 10s));
    EXPECT_EQ(client.channel->getProtocolId(), ProtocolRtmpt);

    // The accepted channel is subscribed only now, so only its later events, such as the
    // Disconnected checked below, are recorded.
    std::shared_ptr<Channel> accepted = acceptedChannel(server);
    ASSERT_TRUE(accepted);
    auto acceptedEvents = std::make_shared<NsTest::RecordingObserver>();
    subscribeEvent(accepted, acceptedEvents, "", AllEvents);
    auto acceptedSink = std::make_shared<NsTest::LockedSink>();
    accepted->setDefaultMessageSink(acceptedSink);

    // Messages larger than a chunk, both ways, and a burst that shares requests.
    const std::string big(20000, 'b');
    // A 20000-byte payload spans several chunks and must arrive whole as one message.
    EXPECT_TRUE(client.channel->send(NsTest::makeMessage(Amf0Data, big, 7), PriorityData));
    ASSERT_TRUE(eventually([&] { return acceptedSink->messages().size() == 1; }, 10s));
    EXPECT_EQ(acceptedSink->messages()[0].payload, big);
    // Twenty sends in a row without waiting; the last one must arrive twentieth, which also checks
    // that the order is kept.
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(accepted->send(NsTest::makeMessage(Amf0Data, "reply " + std::to_string(i), 9), PriorityData));
    }
    ASSERT_TRUE(eventually([&] { return client.sink->messages().size() == 20; }, 10s));
    EXPECT_EQ(client.sink->messages()[19].payload, "reply 19");

    // The client's close is acknowledged at once and ends the session on the server side.
    const auto started = std::chrono::steady_clock::now();
    client.channel->close(false);
    // close(false) must return within 3 s, which shows it did not wait out any timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_TRUE(eventually([&] { return countEvents(*acceptedEvents, Disconnected) == 1; }, 5s));
    // Closing from the client's own side raises no Disconnected on the client.
    EXPECT_EQ(client.count(Disconnected), 0u);
}

TEST(RtmptChannels, CloseFromInsideACallbackDoesNotWaitOnTheLoopForTheAnswer)
{
    // The answer to the close request comes back through the I/O thread the callback runs on:
    // waiting for it there would hold that thread until the wait gives up.
    NsTest::ScopedLogger logger(NsCommon::LogError);
    ObservedChannel server;
    const NsTest::ReservedLoopbackPort reserved;
    const int port = reserved.port();
    server.channel->listen(ProtocolRtmpt, static_cast<unsigned>(port));
    ASSERT_TRUE(eventually([&] { return server.count(Listening) == 1; }, 5s));

    ObservedChannel client;
    // -1 means not closed yet; the value is atomic because the I/O thread writes it and the test
    // thread reads it.
    std::atomic<int64_t> closeMicroseconds{-1};
    // The callback holds only a weak reference, so the sink's callback does not keep the client
    // channel alive.
    std::weak_ptr<Channel> weak = client.channel;
    client.sink->onMessage = [&, weak](const NsTest::MessageRecord&) {
        // Only the first message closes the channel; later ones find the time already set.
        if (auto channel = weak.lock(); channel && closeMicroseconds.load() < 0) {
            const auto started = std::chrono::steady_clock::now();
            channel->close(false);
            closeMicroseconds = std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now() - started)
                                    .count();
        }
    };
    client.channel->connect(rtmptUrl(port, "live"), "", "");
    ASSERT_TRUE(eventually([&] { return server.count(ChannelConnected) == 1; }, 10s));
    std::shared_ptr<Channel> accepted = acceptedChannel(server);
    ASSERT_TRUE(accepted);
    auto acceptedEvents = std::make_shared<NsTest::RecordingObserver>();
    subscribeEvent(accepted, acceptedEvents, "", AllEvents);

    // This server message reaches the client's sink and so triggers the close inside the callback.
    EXPECT_TRUE(accepted->send(NsTest::makeMessage(Amf0Data, "close now", 9), PriorityData));
    ASSERT_TRUE(eventually([&] { return closeMicroseconds.load() >= 0; }, 10s));
    // The close inside the callback has to return within one second.
    EXPECT_LT(closeMicroseconds.load(), 1000000);
    // The close request still goes out and is answered: the server's session ends.
    EXPECT_TRUE(eventually([&] { return countEvents(*acceptedEvents, Disconnected) == 1; }, 5s));
    // No error log about an unanswered close means no wait ran out on the I/O thread.
    EXPECT_EQ(logger->countContaining("was not answered in time"), 0u);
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
    // The connect command goes through our listener and relay to nginx, whose _result has to come
    // back through the tunnel.
    EXPECT_TRUE(client.channel->send(NsTest::connectCommand("live", server.url("live")), PriorityData));
    ASSERT_TRUE(eventually([&] { return client.received("_result"); }, 10s)) << nginx.errorLog();
    client.channel->close(false);
    // The relay saw exactly one session for this client.
    EXPECT_EQ(server.relay->sessionCount(), 1u);
}

TEST(RtmptChannels, RefusedPortGivesOneConnectFailed)
{
    ObservedChannel client;
    const NsTest::ReservedLoopbackPort reserved;
    const int port = reserved.port();
    // Nothing listens on the reserved port, so the connect is refused.
    client.channel->connect(rtmptUrl(port, "live"), "", "");
    ASSERT_TRUE(eventually([&] { return client.count(ChannelConnectFailed) == 1; }, 5s));
    // The failure is the first recorded event and names the port that was tried.
    const auto failed = client.events->calls()[0].properties;
    EXPECT_EQ(getPropertyValue<int>(failed, PropPort), port);
    // The pause gives any duplicate failure or stray Disconnected time to show up before the
    // counts are checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(client.count(ChannelConnectFailed), 1u);
    EXPECT_EQ(client.count(Disconnected), 0u);
    client.channel->close(true);
}

TEST(RtmptChannels, ClientPublishesAndPlaysThroughOurListener)
{
    NsTest::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
    NsTest::RelayedRtmptServer server(nginx.port());
    ASSERT_TRUE(server.ready());
    NsTest::TempDir folder;
    // Writes a 3-second FLV file that provides the tags to publish.
    NsTest::PeerProcess make(mediaCommand("", folder / "source.flv", 3));
    ASSERT_EQ(make.wait(30s), 0);
    const auto tags = readFlvTags(folder / "source.flv");
    ASSERT_GT(tags.size(), 20u);

    // Publish: connect, createStream, publish on stream 1, then the file's tags.
    ObservedChannel publisher;
    publisher.channel->connect(server.url("live"), "", "");
    ASSERT_TRUE(eventually([&] { return publisher.count(ChannelConnected) == 1; }, 10s));
    EXPECT_TRUE(publisher.channel->send(NsTest::connectCommand("live", server.url("live")), PriorityData));
    ASSERT_TRUE(eventually([&] { return publisher.received("_result"); }, 10s)) << nginx.errorLog();
    EXPECT_TRUE(publisher.channel->send(command("createStream", 2, ""), PriorityData));
    ASSERT_TRUE(eventually([&] { return NsTest::commandNames(publisher.sink->messages()).size() >= 2; }, 10s));
    auto stream = publisher.channel->createSubChannel();
    // Stream id 1 is assumed to be what createStream returned; the publish and the tags below all
    // go on it.
    ASSERT_TRUE(stream->setStreamId(1));
    // Publishes under the name "ours" with the publishing type "live", which nginx then serves at
    // live/ours.
    EXPECT_TRUE(stream->send(command("publish", 0, amfString("ours") + amfString("live"), 1), PriorityData));
    for (const auto& tag : tags) {
        EXPECT_TRUE(stream->send(NsTest::makeMessage(tag.type, tag.data, tag.timestamp, 1),
                                 tag.type == Audio ? PriorityAudio : PriorityVideo));
    }
    // Meanwhile nginx holds the stream: ffprobe reads it there while more tags follow.
    std::thread more([&] {
        for (int round = 1; round <= 6; ++round) {
            std::this_thread::sleep_for(500ms);
            for (const auto& tag : tags) {
                EXPECT_TRUE(stream->send(NsTest::makeMessage(tag.type, tag.data, tag.timestamp + round * 3000, 1),
                                         tag.type == Audio ? PriorityAudio : PriorityVideo));
            }
        }
    });
    const std::string streams = NsTest::probedStreams(folder, nginx.url("live/ours"), 15s);
    // The sending thread is joined before the probe result is checked, so its EXPECTs finish
    // inside the test.
    more.join();
    EXPECT_NE(streams.find("video"), std::string::npos) << streams << nginx.errorLog();

    // Play: ffmpeg publishes to nginx, our client plays through the tunnel.
    std::vector<std::string> args = mediaCommand(nginx.url("live/theirs"), "", 12);
    // Position 4 is just before the first "-f", so "-re" makes ffmpeg read its generated input at
    // its real rate, and the 12-second stream stays live while it is played.
    args.insert(args.begin() + 4, "-re");
    NsTest::PeerProcess live(args);
    // Playing starts only after nginx is shown to hold video on live/theirs.
    ASSERT_NE(NsTest::probedStreams(folder, nginx.url("live/theirs")).find("video"), std::string::npos)
        << nginx.errorLog();
    ObservedChannel player;
    player.channel->connect(server.url("live"), "", "");
    ASSERT_TRUE(eventually([&] { return player.count(ChannelConnected) == 1; }, 10s));
    EXPECT_TRUE(player.channel->send(NsTest::connectCommand("live", server.url("live")), PriorityData));
    ASSERT_TRUE(eventually([&] { return player.received("_result"); }, 10s));
    EXPECT_TRUE(player.channel->send(command("createStream", 2, ""), PriorityData));
    ASSERT_TRUE(eventually([&] { return NsTest::commandNames(player.sink->messages()).size() >= 2; }, 10s));
    auto playStream = player.channel->createSubChannel();
    auto media = std::make_shared<NsTest::LockedSink>();
    // This sink is set on the play sub-channel, so only media for stream 1 is counted.
    playStream->setMessageSink(media);
    ASSERT_TRUE(playStream->setStreamId(1));
    EXPECT_TRUE(playStream->send(command("play", 0, amfString("theirs"), 1), PriorityData));
    const auto countVideo = [&] {
        size_t count = 0;
        for (const auto& message : media->messages()) {
            count += message.type == Video ? 1 : 0;
        }
        return count;
    };
    // Ten video messages through the tunnel are taken as proof that playback works.
    EXPECT_TRUE(eventually([&] { return countVideo() >= 10; }, 10s)) << nginx.errorLog();
    player.channel->close(true);
    publisher.channel->close(true);
}

TEST(RtmptChannels, HandshakeThatNeverCompletesFailsAndCloseReturnsAtOnce)
{
    // The server opens the session but never answers the RTMP handshake.
    NsTest::ScriptedServer server([](const std::string& line) {
        // The open request gets "silent" as its session id, and every later request gets only a
        // single byte with no RTMP data, so the handshake never moves on.
        return NsTest::httpReply(line.rfind("POST /open/", 0) == 0 ? std::string("silent\n") : std::string("\x01"));
    });
    NsTest::ScopedLogger logger(NsCommon::LogError);
    ObservedChannel client;
    // A 500 ms handshake timeout keeps the expected ChannelConnectFailed inside the 5 s wait.
    client.channel->setHandshakeTimeout(500);
    client.channel->connect(rtmptUrl(server.port(), "live"), "", "");
    ASSERT_TRUE(eventually([&] { return client.count(ChannelConnectFailed) == 1; }, 5s));
    const auto started = std::chrono::steady_clock::now();
    client.channel->close(false);
    // After the failure, close must return at once and not wait on a session that never got going.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(client.count(ChannelConnected), 0u);
}
