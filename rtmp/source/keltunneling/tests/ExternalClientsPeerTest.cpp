// Our RTMPT server side checked by independent clients: ffmpeg publishes and rtmpdump plays
// through our HTTP listener, whose sessions are relayed to nginx's RTMP module; ffprobe reads
// the stream back from nginx.

#include "PeerProcess.h"
#include "RelayTesting.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

using namespace NsTest;

namespace {

// ffmpeg sending a few seconds of generated audio and video to `url` in real time.
std::vector<std::string> publishCommand(const std::string& url, int seconds)
{
    return {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-re",
            "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10",
            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
            "-t", std::to_string(seconds), "-c:v", "flv", "-c:a", "aac", "-f", "flv", url};
}

std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What ffprobe finds in `input` (its stream lines), trying for a few seconds.
std::string probe(const TempDir& folder, const std::string& input)
{
    const std::string output = folder / "probe.txt";
    for (int attempt = 0; attempt < 5; ++attempt) {
        PeerProcess ffprobe({"/usr/bin/ffprobe", "-hide_banner", "-v", "error", "-rw_timeout", "4000000",
                             "-show_entries", "stream=codec_type", "-of", "csv=p=0", input},
                            output);
        ffprobe.wait(10s);
        const std::string found = fileText(output);
        if (found.find("video") != std::string::npos) {
            return found;
        }
        std::this_thread::sleep_for(300ms);
    }
    return fileText(output);
}

} // namespace

TEST(RtmptServerWithExternalClients, FfmpegPublishesThroughTheTunnel)
{
    NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
    RelayedRtmptServer server(nginx.port());
    ASSERT_TRUE(server.ready());
    TempDir folder;

    PeerProcess ffmpeg(publishCommand(server.url("live/tunnelled"), 8), folder / "ffmpeg.txt");
    ASSERT_TRUE(ffmpeg.started());
    std::this_thread::sleep_for(1500ms);
    const std::string streams = probe(folder, nginx.url("live/tunnelled"));
    EXPECT_NE(streams.find("video"), std::string::npos) << streams << fileText(folder / "ffmpeg.txt") << nginx.errorLog();
    EXPECT_NE(streams.find("audio"), std::string::npos) << streams;
    EXPECT_EQ(ffmpeg.wait(20s), 0) << fileText(folder / "ffmpeg.txt");
    EXPECT_EQ(server.relay->sessionCount(), 1u);
}

TEST(RtmptServerWithExternalClients, RtmpdumpPlaysThroughTheTunnel)
{
    NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
    RelayedRtmptServer server(nginx.port());
    ASSERT_TRUE(server.ready());
    TempDir folder;

    PeerProcess ffmpeg(publishCommand(nginx.url("live/direct"), 10), folder / "ffmpeg.txt");
    ASSERT_TRUE(ffmpeg.started());
    std::this_thread::sleep_for(1500ms);
    const std::string recording = folder / "played.flv";
    PeerProcess rtmpdump({"/usr/bin/rtmpdump", "-q", "-v", "-r", server.url("live/direct"), "-o", recording},
                         folder / "rtmpdump.txt");
    ASSERT_TRUE(rtmpdump.started());
    // A live stream has no end: the recording is taken after a few seconds.
    rtmpdump.wait(6s);
    rtmpdump.stop();
    struct stat info {};
    ASSERT_EQ(stat(recording.c_str(), &info), 0) << fileText(folder / "rtmpdump.txt");
    EXPECT_GT(info.st_size, 1000) << fileText(folder / "rtmpdump.txt");
    const std::string streams = probe(folder, recording);
    EXPECT_NE(streams.find("video"), std::string::npos) << streams << fileText(folder / "rtmpdump.txt");
}
