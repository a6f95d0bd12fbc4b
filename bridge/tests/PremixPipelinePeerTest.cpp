// The premix pipeline in real time: ffmpeg makes a Nellymoser, a Speex, a G.711 and an Opus
// tone of four frequencies; one thread per stream delivers its tags as the mix plays them through
// the stream's premix path (our decoders and the conversion) into the mixer, which runs on the
// steady clock and encodes Opus or Nellymoser. The frames are decoded by libopus or by ffmpeg, and the four
// tones must be there, for about as long as the mixing took.

#include "FlvAudioFixture.h"
#include "ToneAmplitude.h"

#include "bridge/PremixAudioPath.h"
#include "bridge/PremixMixer.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <functional>
#include <mutex>
#include <thread>

using namespace NsBridge;
using namespace NsMediaTest;
using NsBridgeTest::AmplitudeAt;
using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

constexpr int kSourceSeconds = 3;

struct Source {
    std::string nsId;
    double frequency;
    std::vector<FlvAudioTag> tags;
};

std::vector<Source> MakeSources(const TempFolder& folder)
{
    const auto sine = [](int frequency, int rate) {
        return "-f lavfi -i sine=f=" + std::to_string(frequency) + ":r=" + std::to_string(rate) +
               ":d=" + std::to_string(kSourceSeconds) + " -ac 1 ";
    };
    std::vector<Source> sources;
    EXPECT_TRUE(RunFfmpeg(sine(440, 22050) + "-c:a nellymoser " + folder.Path("nelly.flv")));
    sources.push_back({"nelly", 440, ReadFlvAudioTags(folder.Path("nelly.flv"))});
    EXPECT_TRUE(RunFfmpeg(sine(1000, 16000) + "-c:a libspeex " + folder.Path("speex.flv")));
    sources.push_back({"speex", 1000, ReadFlvAudioTags(folder.Path("speex.flv"))});
    EXPECT_TRUE(RunFfmpeg(sine(1700, 8000) + "-c:a pcm_alaw " + folder.Path("alaw.flv")));
    sources.push_back({"alaw", 1700, ReadFlvAudioTags(folder.Path("alaw.flv"))});
    // FLV has no Opus; this system carries it as sound format 12, one packet per tag.
    EXPECT_TRUE(RunFfmpeg(sine(2600, 48000) + "-c:a libopus " + folder.Path("opus.ogg")));
    Source opus{"opus", 2600, {}};
    for (auto& packet : ReadOggAudioPackets(folder.Path("opus.ogg"))) {
        opus.tags.push_back(FlvAudioTag{0xC2, std::move(packet)});
    }
    sources.push_back(std::move(opus));
    for (const auto& source : sources) {
        EXPECT_GT(source.tags.size(), 10u) << source.nsId;
    }
    return sources;
}

// Delivers one stream's tags as a server would, each when the audio before it has played,
// through the stream's premix path into the mixer. "Played" is what the mixer has mixed
// (`mixedSeconds`), not the wall time since the start: on a machine too busy to run the mixer in
// real time (ThreadSanitizer on two loaded cores) the wall clock runs ahead of the mix, and
// deliveries paced by it would fill the buffers beyond their bound, which then drop audio as
// they should.
void Deliver(const Source& source, CPremixMixer& mixer, const std::function<double()>& mixedSeconds)
{
    CPremixAudioPath path;
    const uint32_t rate = mixer.getPremixSampleRate();
    uint64_t delivered = 0; // samples at the premix rate, the leading silence included
    const auto deliver = [&](uint32_t, const DataSpan& pcm) {
        mixer.addPremixAudio(source.nsId, source.nsId + "-name", pcm.data, pcm.length);
        delivered += pcm.length / 2;
    };
    const double silenceSeconds = static_cast<double>(CPremixAudioPath::kMaxSilenceMs) / 1000;
    std::vector<uint8_t> message;
    for (const auto& tag : source.tags) {
        const double playedSeconds = std::max(0.0, static_cast<double>(delivered) / rate - silenceSeconds);
        // A mixer that makes nothing any more lets the rest go after a while; the checks tell.
        const SteadyTime giveUp = std::chrono::steady_clock::now() + 5s;
        while (mixedSeconds() < playedSeconds && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(1ms);
        }
        message.assign(1, tag.header);
        message.insert(message.end(), tag.payload.begin(), tag.payload.end());
        path.handleAudio(0, message.data(), static_cast<uint32_t>(message.size()), rate, deliver);
    }
}

struct Received {
    SteadyTime at;
    std::vector<uint8_t> frame;
};

// The audio one mixed frame holds: an Opus packet of 40 ms, or Nellymoser blocks of 64 bytes
// and 256 samples each at 22050 Hz.
double SecondsIn(const std::vector<uint8_t>& frame, AudioCodec codec)
{
    const size_t body = 9 + 8 + 1; // frame head, "allMixed" and the audio header byte
    if (codec == AudioCodec::Opus) {
        return 0.040;
    }
    return frame.size() > body ? static_cast<double>((frame.size() - body) / 64 * 256) / 22050 : 0.0;
}

std::vector<int16_t> DecodeOpusFrames(const std::vector<Received>& frames)
{
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
    EXPECT_EQ(error, OPUS_OK);
    std::vector<int16_t> pcm;
    std::vector<int16_t> packet(5760);
    for (const auto& received : frames) {
        const auto& frame = received.frame;
        const size_t body = 9 + 8; // frame head and "allMixed"
        EXPECT_EQ(frame[body], 0xC2);
        const int count = opus_decode(decoder, frame.data() + body + 1, static_cast<opus_int32>(frame.size() - body - 1),
                                      packet.data(), 5760, 0);
        EXPECT_EQ(count, 1920);
        pcm.insert(pcm.end(), packet.begin(), packet.begin() + std::max(count, 0));
    }
    opus_decoder_destroy(decoder);
    return pcm;
}

std::vector<int16_t> DecodeNellyFramesWithFfmpeg(const std::vector<Received>& frames, const TempFolder& folder)
{
    std::vector<FlvAudioTag> tags;
    for (const auto& received : frames) {
        const auto& frame = received.frame;
        const size_t body = 9 + 8;
        EXPECT_EQ(frame[body], 0x6A);
        EXPECT_EQ((frame.size() - body - 1) % 64, 0u);
        tags.push_back(FlvAudioTag{frame[body], std::vector<uint8_t>(frame.begin() + static_cast<long>(body) + 1, frame.end())});
    }
    WriteFlvAudioFile(folder.Path("mixed.flv"), tags);
    EXPECT_TRUE(RunFfmpeg("-i " + folder.Path("mixed.flv") + " -f s16le -acodec pcm_s16le " + folder.Path("mixed.raw")));
    return SamplesOf(ReadFileBytes(folder.Path("mixed.raw")));
}

} // namespace

TEST(PremixPipelinePeer, FourStreamsMixedInRealTimeKeepTheirTones)
{
    TempFolder folder;
    const auto sources = MakeSources(folder);
    ASSERT_FALSE(HasFailure());
    struct Case {
        AudioCodec codec;
        std::chrono::milliseconds frameEvery; // the mean spacing of frames
    };
    for (const auto& c : {Case{AudioCodec::Opus, 40ms}, Case{AudioCodec::Nelly, 46ms}}) {
        SCOPED_TRACE(GetCodecName(c.codec));
        std::mutex receivedMutex;
        std::vector<Received> frames;
        double mixedSeconds = 0;
        CPremixMixer mixer(1, [&](const uint8_t* bytes, uint32_t length) {
            std::lock_guard<std::mutex> lock(receivedMutex);
            frames.push_back({std::chrono::steady_clock::now(), std::vector<uint8_t>(bytes, bytes + length)});
            mixedSeconds += SecondsIn(frames.back().frame, c.codec);
        });
        const auto mixedSoFar = [&] {
            std::lock_guard<std::mutex> lock(receivedMutex);
            return mixedSeconds;
        };
        mixer.startPremix(c.codec, "peer-test");
        std::vector<std::thread> servers;
        for (const auto& source : sources) {
            servers.emplace_back([&source, &mixer, &mixedSoFar] { Deliver(source, mixer, mixedSoFar); });
        }
        for (auto& server : servers) {
            server.join();
        }
        // The buffers run dry once the last delivery has played; wait until frames stop.
        const SteadyTime waitLimit = std::chrono::steady_clock::now() + 5s;
        size_t seen = 0;
        for (;;) {
            std::this_thread::sleep_for(150ms); // the quiet spell that tells the mix has ended
            std::lock_guard<std::mutex> lock(receivedMutex);
            if (frames.size() == seen || std::chrono::steady_clock::now() > waitLimit) {
                break;
            }
            seen = frames.size();
        }
        mixer.stopPremix();

        ASSERT_GT(frames.size(), 20u);
        for (const auto& received : frames) {
            ASSERT_GT(received.frame.size(), 18u);
            EXPECT_EQ(received.frame[0], 3);
            EXPECT_EQ(std::string(received.frame.begin() + 9, received.frame.begin() + 17), "allMixed");
        }
        const double span = std::chrono::duration<double>(frames.back().at - frames.front().at).count();
        const double spacing = span / static_cast<double>(frames.size() - 1);
        // The exact cadence is checked with a scripted clock (PremixMixerTest); here, on a busy
        // machine, the real clock only has to keep the frames near it.
        EXPECT_NEAR(spacing, std::chrono::duration<double>(c.frameEvery).count(), 0.012);

        const double rate = c.codec == AudioCodec::Opus ? 48000 : 22050;
        const auto mixed = c.codec == AudioCodec::Opus ? DecodeOpusFrames(frames) : DecodeNellyFramesWithFfmpeg(frames, folder);
        const double seconds = static_cast<double>(mixed.size()) / rate;
        EXPECT_NEAR(seconds, span, 0.15 * span) << "audio made against the wall time of mixing";
        EXPECT_NEAR(seconds, kSourceSeconds + 0.2, 0.5);

        // Each tone close to ffmpeg's sine amplitude (4096): no gaps, no clipping; frequencies
        // between them hold little.
        const std::vector<int16_t> middle(mixed.begin() + static_cast<long>(rate / 2),
                                          mixed.end() - static_cast<long>(rate / 2));
        for (const auto& source : sources) {
            EXPECT_GT(AmplitudeAt(middle, source.frequency, rate), 3500) << source.nsId;
        }
        for (const double between : {700.0, 1350.0, 2150.0, 3300.0}) {
            EXPECT_LT(AmplitudeAt(middle, between, rate), 100) << between;
        }
    }
}
