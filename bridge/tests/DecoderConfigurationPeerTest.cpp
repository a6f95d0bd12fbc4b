// A player that falls behind still gets the decoder configurations of what it plays and the
// newest pictures: ffmpeg serves a recorded file through the real worker as fast as it can, as
// servers of recorded media send ahead, while the browser reads nothing until its queues have
// dropped frames of both kinds.

#include "BrowserClient.h"
#include "RecordingBrowser.h"
#include "WorkerHarness.h"

#include "AmfTesting.h"
#include "PeerProcess.h"
#include "RtmpdumpPlayer.h"
#include "TcpTable.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <iterator>

using NsBridgeTest::Frame;
using NsBridgeTest::WaitFor;
using NsBridgeTest::WorkerHarness;
using Browser = NsBridgeTest::RecordingBrowser;
using namespace std::chrono_literals;

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The first body of the tag type that starts with `prefix`.
std::string firstBody(const std::vector<NsTest::FlvTag>& tags, uint8_t type, const std::string& prefix)
{
    for (const NsTest::FlvTag& tag : tags) {
        if (tag.type == type && tag.data.compare(0, prefix.size(), prefix) == 0) {
            return tag.data;
        }
    }
    return {};
}

// The first bytes of a body in hex, for messages.
std::string head(const std::string& body)
{
    return NsTest::toHex(body.substr(0, 8)) + (body.size() > 8 ? " ..." : "");
}

// A video body that carries a picture: AVC NAL units, not the configuration or the end of sequence.
bool isPicture(const std::string& body)
{
    return body.size() >= 2 && body[1] == 1;
}

bool isKeyPicture(const std::string& body)
{
    return isPicture(body) && uint8_t(body[0]) == 0x17;
}

// The file's pictures cut into segments, each a key picture and the pictures up to the next one.
std::vector<std::vector<std::string>> segments(const std::vector<NsTest::FlvTag>& tags)
{
    std::vector<std::vector<std::string>> cut;
    for (const NsTest::FlvTag& tag : tags) {
        if (tag.type != 9 || !isPicture(tag.data)) {
            continue;
        }
        if (isKeyPicture(tag.data) || cut.empty()) {
            cut.emplace_back();
        }
        cut.back().push_back(tag.data);
    }
    return cut;
}

uint32_t lastTimestamp(const std::vector<NsTest::FlvTag>& tags, uint8_t type)
{
    uint32_t last = 0;
    for (const NsTest::FlvTag& tag : tags) {
        if (tag.type == type) {
            last = std::max(last, tag.timestamp);
        }
    }
    return last;
}

} // namespace

TEST(DecoderConfigurationsWithFfmpeg, APlayerBehindABurstOfRecordedMediaGetsBothConfigurationsFirstAndTheLastSegment)
{
    NsTest::TempDir folder;
    // Ten seconds of H.264 with a key frame every second, and AAC.
    const std::string file = folder.path() + "/recorded.flv";
    {
        NsTest::PeerProcess encoder({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                     "testsrc=size=160x120:rate=10", "-f", "lavfi", "-i",
                                     "sine=frequency=440:sample_rate=44100", "-t", "10", "-c:v", "libx264", "-preset",
                                     "ultrafast", "-g", "10", "-keyint_min", "10", "-sc_threshold", "0", "-threads",
                                     "1", "-c:a", "aac", "-f", "flv", file},
                                    folder.path() + "/encoder.log");
        ASSERT_EQ(encoder.wait(60s), 0) << readFile(folder.path() + "/encoder.log");
    }
    const auto recorded = NsTest::readFlvTags(file);
    const std::string avcConfiguration = firstBody(recorded, 9, std::string("\x17\x00", 2));
    const std::string aacConfiguration = firstBody(recorded, 8, std::string("\xaf\x00", 2));
    const uint32_t lastVideo = lastTimestamp(recorded, 9);
    const uint32_t lastAudio = lastTimestamp(recorded, 8);
    // The file ends in the AVC end of sequence, a key frame by its first byte that carries no
    // picture: it must not count as one, or the two segments before it go.
    const auto fileSegments = segments(recorded);
    ASSERT_EQ(fileSegments.size(), 10u);
    ASSERT_EQ(NsTest::toHex(firstBody(recorded, 9, std::string("\x17\x02", 2))), "17 02 00 00 00");
    ASSERT_FALSE(avcConfiguration.empty());
    ASSERT_FALSE(aacConfiguration.empty());
    constexpr uint32_t kPieceSize = 20; // cuts the AVC configuration into pieces
    ASSERT_GT(avcConfiguration.size(), kPieceSize);

    for (const bool fragmented : {false, true}) {
        SCOPED_TRACE(fragmented ? "video in pieces" : "whole video frames");
        WorkerHarness worker("[Performance]\nMaxVideoPacketSize=" + std::to_string(kPieceSize) + "\n");
        ASSERT_TRUE(worker.Start() && worker.WaitUntilReady());
        const NsTest::ReservedLoopbackPort port;
        const std::string url = "rtmp://127.0.0.1:" + std::to_string(port.port()) + "/live";
        NsTest::PeerProcess server({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-i", file, "-c", "copy",
                                    "-f", "flv", "-listen", "1", url + "/recorded"},
                                   folder.path() + "/server.log");
        ASSERT_TRUE(WaitFor([&] { return NsTest::listensOn(port.port()); }, 10s)) << readFile(folder.path() + "/server.log");

        Browser player(worker, fragmented);
        // A bounded receive buffer (one the system tunes may grow large), yet large enough to read fast.
        const int receiveBuffer = 256 * 1024;
        ASSERT_EQ(::setsockopt(player.client.NativeHandle(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer,
                               sizeof receiveBuffer),
                  0);
        player.send(std::string(R"({"type":"WSFunc","method":"fragmentVideoPacket","value":)") +
                    (fragmented ? "true}" : "false}"));
        player.connect(url);
        player.createStream("s");
        // Echoes far beyond what the sockets to the browser hold: they are written before any
        // media, so the whole stream waits in the queues, and their drop rules act on it.
        const std::string echo = R"({"type":"WSFunc","method":"echo","filler":")" + std::string(1 << 20, 'x') + "\"}";
        for (int i = 0; i < 12; ++i) {
            player.send(echo);
        }
        player.nsFunc("s", "play", R"("streamName":"recorded")");
        ASSERT_TRUE(worker.WaitForLog("video frames for", 30s)) << worker.ReadLog();
        ASSERT_TRUE(worker.WaitForLog("audio frames for", 30s)) << worker.ReadLog();
        // ffmpeg ends once it has sent the whole file: the browser reads only after that.
        EXPECT_GE(server.wait(30s), 0) << "ffmpeg did not end\n" << readFile(folder.path() + "/server.log");

        // The drops keep the newest frames: the player reads up to the end of the file.
        const auto reached = [&](uint8_t type, uint32_t last) {
            return std::any_of(player.frames.begin(), player.frames.end(), [&](const Frame& frame) {
                return frame.type == type && frame.timestamp == last && frame.piecesLeft <= 0;
            });
        };
        ASSERT_TRUE(player.readUntil([&] { return reached(4, lastVideo) && reached(3, lastAudio); }, 60s))
            << player.texts.size() << " texts, " << player.frames.size() << " frames\n" << worker.ReadLog();
        const auto payloads = [&](uint8_t type) {
            std::vector<std::string> bodies;
            for (const Frame& frame : player.frames) {
                if (frame.type == type) {
                    bodies.push_back(frame.payload);
                }
            }
            return bodies;
        };
        const std::vector<std::string> audio = payloads(3);
        std::vector<std::string> video = payloads(4);
        if (fragmented) {
            const auto first = std::find_if(player.frames.begin(), player.frames.end(),
                                            [](const Frame& frame) { return frame.type == 4; });
            ASSERT_NE(first, player.frames.end());
            const auto configurationPieces = (avcConfiguration.size() + kPieceSize - 1) / kPieceSize;
            EXPECT_EQ(first->piecesLeft, int(configurationPieces) - 1) << "the configuration's pieces come first";
            video = NsBridgeTest::reassembled(player.frames, kPieceSize);
        }
        ASSERT_GE(video.size(), 2u);
        ASSERT_FALSE(audio.empty());
        EXPECT_TRUE(video.front() == avcConfiguration) << "the first video body begins " << head(video.front());
        EXPECT_EQ(std::count(video.begin(), video.end(), avcConfiguration), 1);
        const auto firstFrame = std::find_if(video.begin(), video.end(), [&](const std::string& body) {
            return body != avcConfiguration;
        });
        ASSERT_NE(firstFrame, video.end());
        EXPECT_TRUE(isKeyPicture(*firstFrame)) << "a kept segment begins with its key frame, not " << head(*firstFrame);
        std::vector<std::string> pictures;
        std::copy_if(video.begin(), video.end(), std::back_inserter(pictures), isPicture);
        ASSERT_FALSE(pictures.empty()) << "no picture of " << video.size() << " video bodies";
        EXPECT_TRUE(pictures.back() == fileSegments.back().back())
            << "the last of " << pictures.size() << " pictures is not the file's last one";
        EXPECT_TRUE(std::any_of(fileSegments.begin(), fileSegments.end(), [&](const auto& segment) {
            return std::search(pictures.begin(), pictures.end(), segment.begin(), segment.end()) != pictures.end();
        })) << "no whole segment among " << pictures.size() << " pictures";
        EXPECT_TRUE(audio.front() == aacConfiguration) << "the first audio body begins " << head(audio.front());
        EXPECT_EQ(std::count(audio.begin(), audio.end(), aacConfiguration), 1);
    }
}
