// Streams against nginx's RTMP module on loopback, with ffmpeg as the other publisher or player:
// playing, switching audio off, publishing, and deleting a published stream.

#include "StreamTesting.h"
#include "PeerProcess.h"
#include "TestWaits.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

using namespace NsTest;
using namespace std::chrono_literals;

namespace {

struct FlvTag {
    EMessageType type;
    unsigned timestamp;
    std::string data;
};

// The tags of an FLV file (header, then tags each followed by its previous-tag size).
std::vector<FlvTag> readFlvTags(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    auto byte = [&](size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])); };
    auto u24 = [&](size_t at) { return (byte(at) << 16) | (byte(at + 1) << 8) | byte(at + 2); };
    std::vector<FlvTag> tags;
    if (bytes.size() < 13) {
        return tags;
    }
    size_t offset = ((byte(5) << 24) | u24(6)) + 4;
    while (offset + 11 <= bytes.size()) {
        const unsigned size = u24(offset + 1);
        if (offset + 11 + size > bytes.size()) {
            break;
        }
        const unsigned timestamp = u24(offset + 4) | (byte(offset + 7) << 24);
        tags.push_back({static_cast<EMessageType>(byte(offset) & 0x1F), timestamp, bytes.substr(offset + 11, size)});
        offset += 11 + size + 4;
    }
    return tags;
}

char* mallocCopy(const std::string& bytes)
{
    auto* block = static_cast<char*>(std::malloc(bytes.size() ? bytes.size() : 1));
    std::memcpy(block, bytes.data(), bytes.size());
    return block;
}

// A connection with one stream that has its id.
struct StreamClient {
    std::shared_ptr<RecordingSink> connectionSink = std::make_shared<RecordingSink>();
    std::shared_ptr<INetConnection> connection = createNetConnection(connectionSink, kAmfEncoding0);
    std::shared_ptr<RecordingStreamSink> sink = std::make_shared<RecordingStreamSink>();
    std::shared_ptr<INetStream> stream;

    explicit StreamClient(const std::string& url)
    {
        if (connection->connect(url.c_str(), nullptr, 0) && eventually([&] { return connection->isConnected(); })) {
            stream = connection->createNetStream(sink);
        }
        if (stream && !waitForStatus("Success")) {
            stream.reset();
        }
    }
    ~StreamClient() { connection->close(true); }

    bool waitForStatus(const std::string& code, std::chrono::milliseconds timeout = 10s)
    {
        return eventually(
            [&] {
                const auto calls = sink->calls();
                return std::any_of(calls.begin(), calls.end(), [&](const std::string& call) {
                    return call.compare(0, 8 + code.size(), "status " + code + "|") == 0;
                });
            },
            timeout);
    }
    size_t count(EMessageType type)
    {
        const auto media = sink->media();
        return static_cast<size_t>(
            std::count_if(media.begin(), media.end(), [&](const RecordingStreamSink::Media& m) { return m.type == type; }));
    }
};

// Sends the tags of an FLV file on a stream at their pace, over and over, until it goes.
class TagPublisher {
public:
    TagPublisher(std::shared_ptr<INetStream> stream, std::vector<FlvTag> tags)
        : m_stream(std::move(stream)), m_tags(std::move(tags)), m_thread([this] { run(); })
    {
    }
    ~TagPublisher() { stop(); }

    void stop()
    {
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
                const unsigned timestamp = loopOffset + tag.timestamp;
                while (!m_stop && std::chrono::steady_clock::now() < start + std::chrono::milliseconds(timestamp)) {
                    std::this_thread::sleep_for(5ms);
                }
                if (m_stop) {
                    return;
                }
                if (m_stream->sendMessage(timestamp, tag.type, mallocCopy(tag.data), static_cast<int>(tag.data.size()))) {
                    ++m_sent;
                }
            }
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
    PeerProcess ffmpeg({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                        "testsrc=size=160x120:rate=15", "-f", "lavfi", "-i", "sine=frequency=440", "-t", "3", "-c:v",
                        "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "15", "-keyint_min", "15",
                        "-sc_threshold", "0", "-threads", "1", "-c:a", "aac", "-f", "flv", file},
                       folder / "ffmpeg.log");
    if (ffmpeg.wait(60s) != 0) {
        return {};
    }
    return readFlvTags(file);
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
    ASSERT_GE(stamps.size(), 2u);
    EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
    EXPECT_GT(stamps.back(), stamps.front());
}

} // namespace

TEST(NetStreamWithNginx, PlaysWhatFfmpegPublishesAndStopsTheAudioOnRequest)
{
    NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
    TempDir logs;
    PeerProcess ffmpeg({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                        "testsrc=size=160x120:rate=15", "-f", "lavfi", "-i", "sine=frequency=440", "-c:v", "libx264",
                        "-preset", "ultrafast", "-tune", "zerolatency", "-sc_threshold", "0", "-threads", "1",
                        "-c:a", "aac", "-f", "flv",
                        nginx.url() + "/test"},
                       logs / "ffmpeg.log");
    ASSERT_TRUE(ffmpeg.started());
    StreamClient player(nginx.url());
    ASSERT_TRUE(player.stream) << nginx.errorLog();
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
            videoSince = m.type == Audio ? 0 : videoSince + (m.type == Video ? 1 : 0);
        }
        audio = audioNow;
        videoWithoutAudio = videoSince;
        return videoWithoutAudio >= 5;
    }, 10s));
    const size_t video = player.count(Video);
    ASSERT_TRUE(eventually([&] { return player.count(Video) >= video + 10; }, 10s));
    EXPECT_EQ(player.count(Audio), audio);
}

TEST(NetStreamWithNginx, PublishesAStreamThatFfprobeReads)
{
    NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
    TempDir folder;
    const auto tags = testTags(folder);
    ASSERT_GT(tags.size(), 20u);
    StreamClient publisher(nginx.url());
    ASSERT_TRUE(publisher.stream) << nginx.errorLog();
    ASSERT_TRUE(publisher.stream->publish("mine", "live"));
    ASSERT_TRUE(publisher.waitForStatus("NetStream.Publish.Start")) << nginx.errorLog();
    TagPublisher sending(publisher.stream, tags);

    PeerProcess ffprobe({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of",
                         "default=nw=1:nk=1", nginx.url() + "/mine"},
                        folder / "probe.txt");
    ASSERT_EQ(ffprobe.wait(30s), 0) << nginx.errorLog();
    std::ifstream probe(folder / "probe.txt");
    const std::string codecs{std::istreambuf_iterator<char>(probe), {}};
    EXPECT_NE(codecs.find("h264"), std::string::npos) << codecs;
    EXPECT_NE(codecs.find("aac"), std::string::npos) << codecs;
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

    sending.stop();
    publisher.connection->removeNetStream(publisher.stream);
    // The publisher's connection stays open: only its closeStream and deleteStream end the stream.
    EXPECT_TRUE(player.waitForStatus("NetStream.Play.UnpublishNotify")) << nginx.errorLog();
    EXPECT_TRUE(publisher.connection->isConnected());
    EXPECT_FALSE(publisher.stream->play("gone", 0, 0, true, false));
}
