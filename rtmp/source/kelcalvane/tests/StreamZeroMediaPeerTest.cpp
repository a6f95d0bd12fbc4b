// Servers that send a played stream's media and data on message stream 0: ffmpeg serving a
// stream with -listen, and a server scripted with the SDK's own server side.

#include "CapturingLogger.h"
#include "PeerProcess.h"
#include "ScriptedStreams.h"
#include "TcpTable.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace NsTest;
using namespace std::chrono_literals;

// Needs an ffmpeg binary at that path. It listens once on a reserved loopback port and serves 30
// seconds of generated 160x120 video with a sine tone under live/generated.
TEST(StreamZeroMedia, FfmpegServingAStreamIsPlayed)
{
    TempDir folder;
    const ReservedLoopbackPort reserved;
    const int port = reserved.port();
    PeerProcess ffmpeg({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                        "testsrc=size=160x120:rate=15", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
                        "-t", "30", "-c:v", "flv", "-c:a", "aac", "-f", "flv", "-listen", "1",
                        "rtmp://127.0.0.1:" + std::to_string(port) + "/live/generated"},
                       folder.path() + "/ffmpeg.log");
    ASSERT_TRUE(ffmpeg.started());
    // ffmpeg takes a while to start, so the client connects only once the port is seen listening,
    // allowing up to 10 seconds.
    ASSERT_TRUE(eventually([&] { return listensOn(port); }, 10s));

    ScopedLogger quiet(NsCommon::LogLevel0);
    auto connectionSink = std::make_shared<RecordingSink>();
    auto connection = createNetConnection(connectionSink, kAmfEncoding0);
    ASSERT_TRUE(connection->connect(("rtmp://127.0.0.1:" + std::to_string(port) + "/live").c_str(), nullptr, 0));
    ASSERT_TRUE(eventually([&] { return connection->isConnected(); }));
    auto sink = std::make_shared<RecordingStreamSink>();
    auto stream = connection->createNetStream(sink);
    ASSERT_TRUE(stream);
    // The stream id stays 0 until the server answers createStream, and play needs that id.
    ASSERT_TRUE(eventually([&] { return stream->getStreamId() != 0; }));
    ASSERT_TRUE(stream->play("generated", 0, -1, true, false));

    // Counts received media of one message type in a fresh snapshot of the sink.
    auto count = [&](unsigned type) {
        const auto media = sink->media();
        return std::count_if(media.begin(), media.end(), [&](const auto& m) { return m.type == type; });
    };
    // With -re at rate 15, ten video messages take about two thirds of a second of stream time, so
    // 20 seconds leaves wide margin.
    EXPECT_TRUE(eventually([&] { return count(Audio) >= 20 && count(Video) >= 10; }, 20s))
        << count(Audio) << " audio and " << count(Video) << " video messages";
    // The stream's metadata reaches the sink as data (ffmpeg sends it as "@setDataFrame").
    EXPECT_TRUE(sink->heardPrefix("data @setDataFrame|" + toHex(encode(std::string("onMetaData")))))
        << ::testing::PrintToString(sink->calls());
    connection->close(true);
}

TEST(StreamZeroMedia, DeliveredToTheOnlyPlayingStreamOtherwiseDroppedWithOneLogLine)
{
    // The metadata payload is the name "onMetaData" followed by an object with a width of 160.
    const std::string metadata = encode(std::string("onMetaData")) + encode(object({{"width", number(160)}}));
    struct Case {
        const char* name;
        int playing;
        size_t delivered; // media messages per playing stream
        size_t logLines;
    };
    // When exactly one stream plays it receives all 5 audio and 5 video messages, i.e. 10. With
    // none or two playing, nothing is delivered and one line is logged.
    const std::vector<Case> cases = {
        {"one stream plays", 1, 10, 0},
        {"no stream plays", 0, 0, 1},
        {"two streams play", 2, 0, 1},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        std::atomic<int> nextId{1};
        ScriptedStreams streams([&](ScriptedRtmpServer& server, const CommandFormat& command) {
            // Ids are handed out as 1, 2, … in request order, and each one is registered with the
            // server before it is answered.
            const int id = nextId++;
            server.hearStream(id);
            server.answer(command.m_transactionId, kCommandResponseResult, encode(static_cast<double>(id)));
        });
        ScopedLogger logger(NsCommon::LogError);
        ASSERT_TRUE(streams.connect());
        std::vector<std::shared_ptr<RecordingStreamSink>> sinks;
        std::vector<std::shared_ptr<INetStream>> created;
        // At least one stream is created even when none plays, so the "no stream plays" case still
        // has a sink to check for silence.
        for (int i = 0; i < std::max(test.playing, 1); ++i) {
            sinks.push_back(std::make_shared<RecordingStreamSink>());
            created.push_back(streams.answeredStream(sinks.back()));
            ASSERT_TRUE(created.back());
        }
        for (int i = 0; i < test.playing; ++i) {
            ASSERT_TRUE(created[static_cast<size_t>(i)]->play("live", 0, -1, true, false));
        }
        // The server must have heard every play before it sends on stream 0, or delivery would
        // race against the plays.
        ASSERT_TRUE(eventually([&] { return streams.heardByServer("play") == static_cast<size_t>(test.playing); }));

        for (unsigned i = 0; i < 5; ++i) {
            // Audio timestamps run 1000, 1020, … 1080 and video timestamps 1000, 1040, … 1160, all
            // on message stream 0.
            streams.server->sendBytes(Audio, std::string(30, 'a'), 0, 1000 + i * 20);
            streams.server->sendBytes(Video, std::string(300, 'v'), 0, 1000 + i * 40);
        }
        streams.server->sendBytes(Amf0Data, metadata, 0, 1000);
        // Handled after everything above.
        streams.server->callClient("marker", "", nullptr);
        // The connection sink's single call is the marker, which is handled after all the messages
        // sent above.
        ASSERT_TRUE(eventually([&] { return streams.connectionSink->calls().size() == 1; }));

        for (const auto& sink : sinks) {
            EXPECT_EQ(sink->media().size(), test.delivered);
            // The metadata reaches a sink as a data line only when that sink also gets the media.
            EXPECT_EQ(sink->heardPrefix("data onMetaData|"), test.delivered > 0);
        }
        if (test.delivered > 0) {
            // The first delivered message is the first audio one, with its timestamp and bytes
            // unchanged.
            EXPECT_EQ(sinks[0]->media()[0].timestamp, 1000u);
            EXPECT_EQ(sinks[0]->media()[0].bytes, std::string(30, 'a'));
        }
        // The count is per connection, not per message: 11 messages are dropped and the log still
        // gets one line.
        EXPECT_EQ(logger->countContaining("[NetConnection]: Dropping media and data of message stream 0"), test.logLines);
    }
}
