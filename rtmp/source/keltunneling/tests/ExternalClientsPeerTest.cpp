// Our RTMPT server side checked by independent clients: ffmpeg publishes and rtmpdump plays
// through our HTTP listener, whose sessions are relayed to nginx's RTMP module; ffprobe reads
// the stream back from nginx.

#include "PeerProcess.h"
#include "RelayTesting.h"
#include "StreamProbe.h"
#include "TempDir.h"

#include <gtest/gtest.h>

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
    const std::string streams = probedStreams(folder, nginx.url("live/tunnelled"));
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

    PeerProcess ffmpeg(publishCommand(nginx.url("live/direct"), 15), folder / "ffmpeg.txt");
    ASSERT_TRUE(ffmpeg.started());
    ASSERT_NE(probedStreams(folder, nginx.url("live/direct")).find("video"), std::string::npos)
        << fileText(folder / "ffmpeg.txt") << nginx.errorLog();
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
    const std::string streams = probedStreams(folder, recording);
    EXPECT_NE(streams.find("video"), std::string::npos) << streams << fileText(folder / "rtmpdump.txt");
}
