// Streams against nginx's RTMP module on loopback, with ffmpeg as the other publisher or player:
// playing, switching audio off, publishing, and deleting a published stream.

#include "StreamTesting.h"
#include "PeerProcess.h"
#include "RtmpdumpPlayer.h"
#include "TestWaits.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

using namespace NsTest;
using namespace std::chrono_literals;

namespace {

// Copies `bytes` into a block from malloc for sendMessage. An empty string still gets a one-byte
// block, and the copy is not freed here.
char* mallocCopy(const std::string& bytes)
{
    auto* block = static_cast<char*>(std::malloc(bytes.size() ? bytes.size() : 1));
    std::memcpy(block, bytes.data(), bytes.size());
    return block;
}

// A connection with one stream that has its id.
struct StreamClient {
    // Members are built in declaration order, so the connection is created with connectionSink
    // already in place.
    std::shared_ptr<RecordingSink> connectionSink = std::make_shared<RecordingSink>();
    std::shared_ptr<INetConnection> connection = createNetConnection(connectionSink, kAmfEncoding0);
    std::shared_ptr<RecordingStreamSink> sink = std::make_shared<RecordingStreamSink>();
    std::shared_ptr<INetStream> stream;

    explicit StreamClient(const std::string& url)
    {
        // A stream is created only once the connection reports itself connected within the wait;
        // otherwise `stream` stays null.
        if (connection->connect(url.c_str(), nullptr, 0) && eventually([&] { return connection->isConnected(); })) {
            stream = connection->createNetStream(sink);
        }
        // A stream that never reports Success is dropped as well, so a non-null `stream` means the
        // stream has its id. Tests check this with ASSERT_TRUE on `stream`.
        if (stream && !waitForStatus("Success")) {
            stream.reset();
        }
    }
    // close(true) runs for every client, whether or not it got a stream.
    ~StreamClient() { connection->close(true); }

    bool waitForStatus(const std::string& code, std::chrono::milliseconds timeout = 10s)
    {
        return eventually(
            [&] {
                const auto calls = sink->calls();
                return std::any_of(calls.begin(), calls.end(), [&](const std::string& call) {
                    // "status " has 7 characters, and the code and the bar follow it. For
                    // "Success", the first 15 characters of a call must be "status Success|", so a
                    // longer code that only starts with "Success" does not match.
                    return call.compare(0, 8 + code.size(), "status " + code + "|") == 0;
                });
            },
            timeout);
    }
    size_t count(EMessageType type)
    {
        // Counts over a snapshot of the media, so the sink may keep receiving meanwhile.
        const auto media = sink->media();
        return static_cast<size_t>(
            std::count_if(media.begin(), media.end(), [&](const RecordingStreamSink::Media& m) { return m.type == type; }));
    }
};

// Sends the tags of an FLV file on a stream at their pace, over and over, until it goes.
class TagPublisher {
public:
    // The thread starts in the initializer list. m_thread is declared last, so the stream, the
    // tags and the atomics are set before run() reads them.
    TagPublisher(std::shared_ptr<INetStream> stream, std::vector<FlvTag> tags)
        : m_stream(std::move(stream)), m_tags(std::move(tags)), m_thread([this] { run(); })
    {
    }
    // Stopping joins the thread, so run() never outlives the members it uses.
    ~TagPublisher() { stop(); }

    void stop()
    {
        // run() checks the flag at least every 5 ms, so stop returns soon after.
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    unsigned sent() const { return m_sent.load(); }

private:
    void run()
    {
        const auto start = std::chrono::steady_clock::now();
        unsigned loopOffset = 0;
        while (!m_stop && !m_tags.empty()) {
            for (const auto& tag : m_tags) {
                // Each tag goes out at its own timestamp plus the offset of the loop it is in,
                // counted from the start of run().
                const unsigned timestamp = loopOffset + tag.timestamp;
                // Waits in 5 ms steps until the clock reaches the tag's time, which paces the
                // sending like a live source.
                while (!m_stop && std::chrono::steady_clock::now() < start + std::chrono::milliseconds(timestamp)) {
                    std::this_thread::sleep_for(5ms);
                }
                if (m_stop) {
                    return;
                }
                // A fresh copy is made for every send, since the same tag goes out on every loop.
                // Only accepted sends are counted.
                if (m_stream->sendMessage(timestamp, static_cast<EMessageType>(tag.type), mallocCopy(tag.data),
                                          static_cast<int>(tag.data.size()))) {
                    ++m_sent;
                }
            }
            // The next loop starts 40 ms after the last tag, so timestamps keep rising: tags that
            // end at 2960 make the second loop begin at 3000.
            loopOffset += m_tags.back().timestamp + 40;
        }
    }

    std::shared_ptr<INetStream> m_stream;
    std::vector<FlvTag> m_tags;
    std::atomic<bool> m_stop{false};
    std::atomic<unsigned> m_sent{0};
    std::thread m_thread;
};

// A few seconds of H.264 and AAC in FLV tags, made by ffmpeg from its test sources.
std::vector<FlvTag> testTags(const TempDir& folder)
{
    const std::string file = folder / "source.flv";
    // Three seconds of a 15 fps test picture and a sine tone. With -g 15, -keyint_min 15 and scene
    // cuts off, a key frame comes every 15 frames, one per second.
    PeerProcess ffmpeg({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                        "testsrc=size=160x120:rate=15", "-f", "lavfi", "-i", "sine=frequency=440", "-t", "3", "-c:v",
                        "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "15", "-keyint_min", "15",
                        "-sc_threshold", "0", "-threads", "1", "-c:a", "aac", "-f", "flv", file},
                       folder / "ffmpeg.log");
    // If ffmpeg fails or runs too long, the list is empty, and the callers' size assertions catch
    // that.
    if (ffmpeg.wait(60s) != 0) {
        return {};
    }
    return readFlvTags(file);
}

struct TimedFrame {
    EMessageType type;
    unsigned timestamp;
    std::string data;
};

// Publishes `frames` on a stream of nginx's that rtmpdump plays, then ends the stream; the
// audio and video that rtmpdump received.
std::vector<FlvTag> playedByRtmpdump(NginxRtmpServer& nginx, const TempDir& folder, const std::string& name,
                                     const std::vector<TimedFrame>& frames)
{
    // The publisher lives until the function returns, which keeps its connection up while rtmpdump
    // reads.
    StreamClient publisher(nginx.url());
    if (!publisher.stream || !publisher.stream->publish(name.c_str(), "live") ||
        !publisher.waitForStatus("NetStream.Publish.Start")) {
        ADD_FAILURE() << "no publisher: " << nginx.errorLog();
        return {};
    }
    // rtmpdump starts only after Publish.Start and must be playing before any frame is sent, so it
    // can receive them all from the first.
    RtmpdumpPlayer player(nginx, folder, name);
    if (!player.waitUntilPlaying()) {
        ADD_FAILURE() << "rtmpdump does not play: " << nginx.errorLog();
        return {};
    }
    for (const auto& frame : frames) {
        EXPECT_TRUE(publisher.stream->sendMessage(frame.timestamp, frame.type, mallocCopy(frame.data),
                                                  static_cast<int>(frame.data.size())));
        std::this_thread::sleep_for(2ms); // nginx drops what its players' queues cannot take at once
    }
    // The stream's end must not overtake its last frames.
    std::this_thread::sleep_for(500ms);
    // Removing the stream ends it on nginx, which lets rtmpdump finish and report what it got.
    publisher.connection->removeNetStream(publisher.stream);
    // An empty result means rtmpdump did not end well; its log and nginx's go into the failure
    // message.
    const auto played = player.mediaOnceEnded();
    if (!played) {
        ADD_FAILURE() << "rtmpdump did not end well: " << player.log() << nginx.errorLog();
        return {};
    }
    return *played;
}

// Timestamps of one type never go back and do move on.
void expectRisingTimestamps(const std::vector<RecordingStreamSink::Media>& media, EMessageType type)
{
    std::vector<unsigned> stamps;
    for (const auto& m : media) {
        if (m.type == static_cast<unsigned>(type)) {
            stamps.push_back(m.timestamp);
        }
    }
    // Fewer than two stamps end the check here, since a rise needs at least two.
    ASSERT_GE(stamps.size(), 2u);
    // Equal neighbours pass is_sorted, so the last stamp must also exceed the first: 0, 0, 0
    // fails, while 0, 40, 40 passes.
    EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
    EXPECT_GT(stamps.back(), stamps.front());
}

} // namespace

TEST(NetStreamWithNginx, PlaysWhatFfmpegPublishesAndStopsTheAudioOnRequest)
{
    NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
    TempDir logs;
    // -re sends at real-time pace. The stream goes to nginx under the name test, which the client
    // then plays.
    PeerProcess ffmpeg({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                        "testsrc=size=160x120:rate=15", "-f", "lavfi", "-i", "sine=frequency=440", "-c:v", "libx264",
                        "-preset", "ultrafast", "-tune", "zerolatency", "-sc_threshold", "0", "-threads", "1",
                        "-c:a", "aac", "-f", "flv",
                        nginx.url() + "/test"},
                       logs / "ffmpeg.log");
    ASSERT_TRUE(ffmpeg.started());
    StreamClient player(nginx.url());
    ASSERT_TRUE(player.stream) << nginx.errorLog();
    // The stream must have been given an id other than 0.
    EXPECT_NE(player.stream->getStreamId(), 0u);
    ASSERT_TRUE(player.stream->play("test", -2, -1, true, false));
    ASSERT_TRUE(player.waitForStatus("NetStream.Play.Start")) << nginx.errorLog();
    ASSERT_TRUE(eventually([&] { return player.count(Audio) >= 10 && player.count(Video) >= 10; }, 20s))
        << nginx.errorLog();
    expectRisingTimestamps(player.sink->media(), Audio);
    expectRisingTimestamps(player.sink->media(), Video);

    player.stream->receiveMedia(Audio, false);
    // What was on its way when the request went out may still come: the audio has stopped once
    // five video messages in a row came without audio.
    size_t audio = player.count(Audio);
    size_t videoWithoutAudio = 0;
    ASSERT_TRUE(eventually([&] {
        size_t audioNow = 0;
        size_t videoSince = 0;
        for (const auto& m : player.sink->media()) {
            audioNow += m.type == Audio ? 1 : 0;
            // videoSince counts the video that came after the latest audio and resets on each
            // audio; other types leave it as it is. For A V V A V V V V V it ends at 5.
            videoSince = m.type == Audio ? 0 : videoSince + (m.type == Video ? 1 : 0);
        }
        // Keeps the audio count at the moment the audio is judged stopped, and the last check
        // expects this count unchanged.
        audio = audioNow;
        videoWithoutAudio = videoSince;
        return videoWithoutAudio >= 5;
    }, 10s));
    const size_t video = player.count(Video);
    // Ten more video messages show the stream is still flowing, and meanwhile the audio count must
    // not have moved.
    ASSERT_TRUE(eventually([&] { return player.count(Video) >= video + 10; }, 10s));
    EXPECT_EQ(player.count(Audio), audio);
}

TEST(NetStreamWithNginx, PublishesAStreamThatFfprobeReads)
{
    NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
    TempDir folder;
    const auto tags = testTags(folder);
    // More than 20 tags also proves ffmpeg made the file, since testTags returns none when ffmpeg
    // fails.
    ASSERT_GT(tags.size(), 20u);
    StreamClient publisher(nginx.url());
    ASSERT_TRUE(publisher.stream) << nginx.errorLog();
    ASSERT_TRUE(publisher.stream->publish("mine", "live"));
    ASSERT_TRUE(publisher.waitForStatus("NetStream.Publish.Start")) << nginx.errorLog();
    // Declared after the publisher, so it is destroyed first: its thread is joined before
    // ~StreamClient closes the connection.
    TagPublisher sending(publisher.stream, tags);

    // With nw=1:nk=1, ffprobe prints only the codec names, one per line, into probe.txt, which the
    // test reads back.
    PeerProcess ffprobe({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of",
                         "default=nw=1:nk=1", nginx.url() + "/mine"},
                        folder / "probe.txt");
    ASSERT_EQ(ffprobe.wait(30s), 0) << nginx.errorLog();
    std::ifstream probe(folder / "probe.txt");
    const std::string codecs{std::istreambuf_iterator<char>(probe), {}};
    EXPECT_NE(codecs.find("h264"), std::string::npos) << codecs;
    EXPECT_NE(codecs.find("aac"), std::string::npos) << codecs;
    // At least one tag was accepted while ffprobe read the stream.
    EXPECT_GT(sending.sent(), 0u);
}

TEST(NetStreamWithNginx, RemovingAPublishedStreamEndsItForItsPlayers)
{
    // Players hear of a publisher that stops.
    NginxRtmpServer nginx(NginxRtmpServer::Options::withDirectives("publish_notify on;"));
    ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
    TempDir folder;
    const auto tags = testTags(folder);
    ASSERT_GT(tags.size(), 20u);
    StreamClient publisher(nginx.url());
    ASSERT_TRUE(publisher.stream) << nginx.errorLog();
    ASSERT_TRUE(publisher.stream->publish("gone", "live"));
    ASSERT_TRUE(publisher.waitForStatus("NetStream.Publish.Start")) << nginx.errorLog();
    TagPublisher sending(publisher.stream, tags);

    StreamClient player(nginx.url());
    ASSERT_TRUE(player.stream) << nginx.errorLog();
    ASSERT_TRUE(player.stream->play("gone", -2, -1, true, false));
    ASSERT_TRUE(eventually([&] { return player.count(Video) >= 5; }, 20s)) << nginx.errorLog();

    // Sending stops first, so no sendMessage runs on the stream while it is being removed.
    sending.stop();
    publisher.connection->removeNetStream(publisher.stream);
    // The publisher's connection stays open: only its closeStream and deleteStream end the stream.
    EXPECT_TRUE(player.waitForStatus("NetStream.Play.UnpublishNotify")) << nginx.errorLog();
    EXPECT_TRUE(publisher.connection->isConnected());
    // The removed stream refuses a new play.
    EXPECT_FALSE(publisher.stream->play("gone", 0, 0, true, false));
}

// Frames of one size at a steady step (constant-size audio such as Nellymoser or Speex does
// exactly that) are sent with headers that repeat their delta: nginx's players get each
// frame's own timestamp, not the first one over and over.
TEST(NetStreamWithNginx, PlayersGetTheTimestampsOfEqualFramesAtASteadyStep)
{
    NginxRtmpServer nginx(NginxRtmpServer::Options::withDirectives("publish_notify on;"));
    ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
    TempDir folder;
    const auto sourceTags = testTags(folder);
    auto header = [&](EMessageType type) {
        const auto found = std::find_if(sourceTags.begin(), sourceTags.end(), [&](const FlvTag& tag) {
            // In FLV, a second byte of 0 marks an AAC or AVC sequence header, so this picks the
            // first header of each type from ffmpeg's file.
            return tag.type == type && tag.data.size() > 2 && tag.data[1] == 0;
        });
        return found == sourceTags.end() ? std::string() : found->data;
    };
    const std::string aacHeader = header(Audio);
    const std::string avcHeader = header(Video);
    ASSERT_FALSE(aacHeader.empty());
    ASSERT_FALSE(avcHeader.empty());

    struct Case {
        const char* name;
        std::vector<TimedFrame> frames;
    };
    std::vector<Case> cases(2);
    // Nellymoser audio every 40 ms from 40 on.
    cases[0].name = "nelly";
    for (unsigned i = 1; i <= 40; ++i) {
        // Each frame is one 0x62 byte followed by 64 bytes of i. Every frame has 65 bytes, but
        // their contents differ.
        cases[0].frames.push_back({Audio, 40 * i, std::string(1, '\x62') + std::string(64, static_cast<char>(i))});
    }
    // AAC and H.264 from 0 after their sequence headers at 0: audio 0, 0, 23, 46 ..., video 0, 0,
    // 40, 80 ... (a key frame, then frames of the key frame's size).
    cases[1].name = "avc";
    cases[1].frames.push_back({Audio, 0, aacHeader});
    cases[1].frames.push_back({Video, 0, avcHeader});
    for (unsigned i = 0; i < 40; ++i) {
        // Every audio frame has 26 bytes, at 23 ms steps: 0, 23, 46 and on up to 897.
        cases[1].frames.push_back({Audio, 23 * i, std::string("\xAF\x01", 2) + std::string(24, static_cast<char>(i))});
        const std::string frameType = i == 0 ? std::string("\x17\x01", 2) : std::string("\x27\x01", 2);
        // The picture has 43 bytes whatever i is, so every video frame after the header has 45
        // bytes.
        const std::string picture = std::string(3, '\0') + std::string(40, static_cast<char>(i));
        cases[1].frames.push_back({Video, 40 * i, frameType + picture});
    }
    for (auto& c : cases) {
        // A stable sort keeps insertion order among equal timestamps. Only 0 repeats here, and its
        // order stays AAC header, AVC header, audio 0, video 0.
        std::stable_sort(c.frames.begin(), c.frames.end(),
                         [](const TimedFrame& a, const TimedFrame& b) { return a.timestamp < b.timestamp; });
    }

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own publisher and rtmpdump under its own stream name on the same
        // nginx.
        const auto played = playedByRtmpdump(nginx, folder, c.name, c.frames);
        for (const EMessageType type : {Audio, Video}) {
            // Timestamps are compared per type and in order, so a first timestamp repeated in
            // place of the others shows up as a mismatch.
            EXPECT_EQ(timestampsOf(played, type), timestampsOf(c.frames, type))
                << (type == Audio ? "audio" : "video");
        }
    }
}
