// The frames a stream handler makes of the media its RTMP stream receives, for the drop rules of
// the browser's queues: which of them carry a decoder configuration, whole or cut into pieces, and
// which video frames are key frames that start a segment.

#include "bridge/BrowserJson.h"
#include "bridge/ConnectionHandler.h"
#include "bridge/CoreSettings.h"
#include "bridge/MediaFrame.h"

#include "NetStreamHandler.h"
#include "RecordingServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace NsBridge;
using NsBridgeTest::RecordingServer;
using Binaries = std::vector<RecordingServer::Binary>;

namespace {

constexpr unsigned kAudio = 8;
constexpr unsigned kVideo = 9;

// A copy on the C heap, which the handler takes over.
const char* heapCopy(const std::string& bytes)
{
    char* copy = static_cast<char*>(std::malloc(bytes.size()));
    std::memcpy(copy, bytes.data(), bytes.size());
    return copy;
}

// The frames a stream handler sends of one message its stream receives.
Binaries framesOf(bool fragmented, unsigned type, unsigned timestamp, const std::string& body)
{
    RecordingServer server;
    CoreSettings settings;
    const auto owner = std::make_shared<CConnectionHandler>(7, &server, "host", "127.0.0.1", &settings);
    const std::string fragmentation = std::string(R"({"type":"WSFunc","method":"fragmentVideoPacket","value":)") +
                                      (fragmented ? "true}" : "false}");
    owner->handleTextMessage(ReadBrowserText(fragmentation.data(), fragmentation.size()));
    const auto stream = makeNetStreamHandler("s", {}, 7, owner.get(), &server);
    stream->onMessage(timestamp, type, heapCopy(body), static_cast<unsigned>(body.size()));
    return std::move(server.binaries);
}

// Sets the size of video pieces for one test.
class PieceSize {
public:
    explicit PieceSize(uint32_t size) { SetMaxVideoPacketSize(size); }
    ~PieceSize() { SetMaxVideoPacketSize(m_previous); }
    PieceSize(const PieceSize&) = delete;
    PieceSize& operator=(const PieceSize&) = delete;

private:
    uint32_t m_previous = GetMaxVideoPacketSize();
};

} // namespace

TEST(NetStreamHandlerFrames, EveryFrameAndPieceOfADecoderConfigurationIsMarkedAndNoOther)
{
    const PieceSize pieceSize(20);
    const std::string avcConfiguration = std::string("\x17\x00\x00\x00\x00\x01\x42\xc0\x0d", 9) + std::string(41, 'p');
    const struct {
        const char* what;
        bool fragmented;
        unsigned type;
        unsigned timestamp;
        std::string body;
        std::vector<bool> marks; // one per frame sent
    } cases[] = {
        {"AVC configuration", false, kVideo, 0, avcConfiguration, {true}},
        {"AVC configuration in pieces", true, kVideo, 0, avcConfiguration, {true, true, true}},
        {"key frame in pieces", true, kVideo, 40, std::string("\x17\x01", 2) + std::string(48, 'k'),
         {false, false, false}},
        {"command frame", false, kVideo, 40, std::string("\x57\x00", 2), {false}},
        {"AAC configuration at time 0", false, kAudio, 0, std::string("\xaf\x00\x12\x10", 4), {true}},
        {"AAC configuration", false, kAudio, 23, std::string("\xaf\x00\x12\x10", 4), {true}},
        {"AAC frame", false, kAudio, 23, std::string("\xaf\x01", 2) + std::string(100, 'a'), {false}},
        {"AAC frame at time 0", false, kAudio, 0, std::string("\xaf\x01", 2) + std::string(100, 'a'), {}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        std::vector<bool> marks;
        for (const auto& frame : framesOf(testCase.fragmented, testCase.type, testCase.timestamp, testCase.body)) {
            marks.push_back(frame.decoderConfiguration);
        }
        EXPECT_EQ(marks, testCase.marks);
    }
}

// Only a key frame that carries a picture starts a segment: the frame types of what the handler
// queues, whole and in pieces, for the first bytes of video bodies.
TEST(NetStreamHandlerFrames, OnlyAKeyFrameWithAPictureIsQueuedAsAKeyFrame)
{
    const PieceSize pieceSize(20);
    constexpr uint8_t K = kMediaVideoKeyFrame;
    constexpr uint8_t V = kMediaVideo;
    const struct {
        const char* what;
        std::string head;
        uint8_t type;
        bool configuration;
    } cases[] = {
        {"AVC key frame", std::string("\x17\x01", 2), K, false},
        {"AVC end of sequence", std::string("\x17\x02", 2), V, false},
        {"AVC configuration", std::string("\x17\x00", 2), V, true},
        {"AVC inter frame", std::string("\x27\x01", 2), V, false},
        {"AVC key frame without a packet type", std::string("\x17", 1), V, false},
        {"Sorenson key frame", "\x12", K, false},
        {"Sorenson key frame, whatever its second byte", std::string("\x12\x00", 2), K, false},
        {"Sorenson inter frame", "\x22", V, false},
        {"Sorenson disposable inter frame", "\x32", V, false},
        {"AVC command frame", std::string("\x57\x00", 2), V, false},
        {"extended header, key frame", "\x91", K, false},
        {"extended header, inter frame", "\xa1", V, false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        const Binaries whole = framesOf(false, kVideo, 40, testCase.head);
        ASSERT_EQ(whole.size(), 1u);
        EXPECT_EQ(int{whole[0].bytes[0]}, int{testCase.type});
        EXPECT_EQ(whole[0].decoderConfiguration, testCase.configuration);
        // In pieces, the first one has the type and the others are pieces.
        const Binaries pieces = framesOf(true, kVideo, 40, testCase.head + std::string(38, 'p'));
        ASSERT_EQ(pieces.size(), 2u);
        EXPECT_EQ(int{pieces[0].bytes[0]}, int{testCase.type});
        EXPECT_EQ(int{pieces[1].bytes[0]}, int{kMediaVideoFragment});
    }
}
