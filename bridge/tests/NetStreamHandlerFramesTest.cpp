// The frames a stream handler makes of the media its RTMP stream receives: which of them carry a
// decoder configuration, whole or cut into pieces, for the drop rules of the browser's queues.

#include "bridge/BrowserJson.h"
#include "bridge/ConnectionHandler.h"
#include "bridge/CoreSettings.h"

#include "NetStreamHandler.h"
#include "RecordingServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace NsBridge;
using NsBridgeTest::RecordingServer;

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

} // namespace

TEST(NetStreamHandlerFrames, EveryFrameAndPieceOfADecoderConfigurationIsMarkedAndNoOther)
{
    const uint32_t previousPieceSize = GetMaxVideoPacketSize();
    SetMaxVideoPacketSize(20);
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
        RecordingServer server;
        CoreSettings settings;
        const auto owner = std::make_shared<CConnectionHandler>(7, &server, "host", "127.0.0.1", &settings);
        const std::string fragmentation = std::string(R"({"type":"WSFunc","method":"fragmentVideoPacket","value":)") +
                                          (testCase.fragmented ? "true}" : "false}");
        owner->handleTextMessage(ReadBrowserText(fragmentation.data(), fragmentation.size()));
        const auto stream = makeNetStreamHandler("s", {}, 7, owner.get(), &server);
        stream->onMessage(testCase.timestamp, testCase.type, heapCopy(testCase.body),
                          static_cast<unsigned>(testCase.body.size()));
        std::vector<bool> marks;
        for (const auto& frame : server.binaries) {
            marks.push_back(frame.decoderConfiguration);
        }
        EXPECT_EQ(marks, testCase.marks);
    }
    SetMaxVideoPacketSize(previousPieceSize);
}
