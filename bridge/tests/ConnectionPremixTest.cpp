// A connection handler's premixed audio: switched by "WantPremixedAudio", fed through the
// handler's interface, and sent to the handler's browser as "allMixed" frames with stream
// key 1. The mixer runs on the steady clock; the test waits for frames to arrive.

#include "bridge/ConnectionHandler.h"

#include "RecordingServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

using namespace NsBridge;
using namespace std::chrono_literals;
using NsBridgeTest::RecordingServer;

namespace {

void sendText(CConnectionHandler& handler, const std::string& text)
{
    handler.handleTextMessage(ReadBrowserText(text.data(), text.size()));
}

// This feeds `samples` 16-bit samples, each 1000, which is samples * 2 bytes, for "ns1"/"live". It
// returns whether the handler kept them.
bool feed(CConnectionHandler& handler, size_t samples)
{
    const std::vector<int16_t> pcm(samples, 1000);
    return handler.addPremixAudio("ns1", "live", 0,
                                  DataSpan{reinterpret_cast<const unsigned char*>(pcm.data()), samples * 2});
}

} // namespace

TEST(ConnectionPremix, WantPremixedAudioStartsAndStopsTheMixedStream)
{
    RecordingServer server;
    CoreSettings settings;
    auto handler = std::make_shared<CConnectionHandler>(42, &server, "host", "127.0.0.1", &settings);
    EXPECT_FALSE(feed(*handler, 4800)) << "off: nothing is kept";
    // With premix off, the reported rate is 22050.
    EXPECT_EQ(handler->getPremixSampleRate(), 22050u);

    sendText(*handler, R"({"type":"WSFunc","method":"WantPremixedAudio","PremixCodec":"Opus"})");
    EXPECT_TRUE(handler->wantsPremixedAudio());
    // Naming Opus switches the mixer to 48000 Hz.
    EXPECT_EQ(handler->getPremixSampleRate(), 48000u);
    ASSERT_TRUE(feed(*handler, 9600)); // 200 ms: five Opus frames
    ASSERT_TRUE(server.waitForFrames(3));
    {
        std::lock_guard<std::mutex> lock(server.mutex);
        for (const auto& frame : server.binaries) {
            EXPECT_EQ(frame.clientId, 42u);
            EXPECT_EQ(frame.streamKey, 1u);
            // Each frame has more than 18 bytes. Byte 0 is 3, bytes 9 to 16 spell "allMixed", and
            // byte 17 is the codec byte: 0xC2 here with Opus, and 0x6A below with Nellymoser.
            ASSERT_GT(frame.bytes.size(), 18u);
            EXPECT_EQ(frame.bytes[0], 3);
            EXPECT_EQ(std::string(frame.bytes.begin() + 9, frame.bytes.begin() + 17), "allMixed");
            EXPECT_EQ(frame.bytes[17], 0xC2);
        }
    }

    sendText(*handler, R"({"type":"WSFunc","method":"WantPremixedAudio","value":false})");
    EXPECT_FALSE(handler->wantsPremixedAudio());
    // The count is taken at the stop, so the check after the restart looks only at frames the new
    // mixer sent, starting at index afterStop.
    const size_t afterStop = server.frameCount();
    EXPECT_FALSE(feed(*handler, 9600));

    // On again: the mixer runs anew, as Nellymoser when no codec is named.
    sendText(*handler, R"({"type":"WSFunc","method":"WantPremixedAudio"})");
    EXPECT_EQ(handler->getPremixSampleRate(), 22050u);
    // 4410 samples at 22050 Hz are 200 ms.
    ASSERT_TRUE(feed(*handler, 4410));
    ASSERT_TRUE(server.waitForFrames(afterStop + 1));
    {
        std::lock_guard<std::mutex> lock(server.mutex);
        EXPECT_EQ(server.binaries[afterStop].bytes[17], 0x6A);
    }
    handler.reset(); // the destructor ends the mixer thread
}

TEST(ConnectionPremix, AnEncoderThatCannotBeSetUpIsAnsweredAsAFailureAndLeavesPremixOff)
{
    // No encoder at all, and one that refuses its format.
    class RefusingEncoder : public NsCommon::IAudioEncoder {
    public:
        // Configure returns false, so setting up the mixer with this encoder fails.
        std::chrono::milliseconds GetFrameDuration() const override { return std::chrono::milliseconds(40); }
        bool Configure(const AudioFormat&) override { return false; }
        uint64_t Encode(const DataSpan&, CBuffer<unsigned char>&) override { return 0; }
    };
    // One factory gives no encoder and the other gives one that refuses its format. Both must end
    // in a "Failed" answer.
    const CPremixMixer::EncoderFactory factories[] = {
        [](AudioCodec) { return std::unique_ptr<NsCommon::IAudioEncoder>(); },
        [](AudioCodec) { return std::unique_ptr<NsCommon::IAudioEncoder>(std::make_unique<RefusingEncoder>()); },
    };
    for (const auto& factory : factories) {
        // Each case gets a fresh server and handler, so the failure is the first and only text
        // recorded.
        RecordingServer server;
        CoreSettings settings;
        CConnectionHandler handler(42, &server, "host", "127.0.0.1", &settings, factory);
        sendText(handler, R"({"type":"WSFunc","method":"WantPremixedAudio","PremixCodec":"Opus"})");
        {
            std::lock_guard<std::mutex> lock(server.mutex);
            ASSERT_EQ(server.texts.size(), 1u);
            EXPECT_EQ(server.texts[0]["status"].asString(), "Failed");
            EXPECT_EQ(server.texts[0]["method"].asString(), "WantPremixedAudio");
        }
        EXPECT_FALSE(handler.wantsPremixedAudio()) << "the streams keep sending their own audio";
        // Feeding returns false, so no audio is held for a mixer that never started.
        EXPECT_FALSE(feed(handler, 9600)) << "nothing is kept for a mixer that does not run";
    }
}
