// The decoders against references: FLV audio written by ffmpeg's encoders, its own decoding
// of the same payloads, and libspeex and libopus called directly.

#include "FlvAudioFixture.h"

#include "media/AudioDecoderFactory.h"
#include "media/G711Decompressor.h"
#include "media/NellyCodec.h"
#include "platform/RandomAccessStream.h"

#include <gtest/gtest.h>
#include <opus/opus.h>
#include <speex/speex.h>

#include <cmath>
#include <memory>

using namespace NsMediaTest;

namespace {

// A constant tick makes the clock-driven signs of coefficients without bits repeat from run to
// run.
uint32_t FixedTick()
{
    return 4242;
}

// Every tag of a file through one decoder made by the factory for the first header byte.
std::vector<int16_t> DecodeAll(const std::vector<FlvAudioTag>& tags, size_t* failedCalls = nullptr)
{
    std::vector<int16_t> pcm;
    if (tags.empty()) {
        return pcm;
    }
    // The decoder is chosen from the first tag only, and every later tag must carry the same
    // format.
    const auto decoder = CreateAudioDecoder(AudioTagHeader{tags[0].header});
    EXPECT_NE(decoder, nullptr);
    if (decoder == nullptr) {
        return pcm;
    }
    auto stream = CreateRandomAccessStream();
    for (const auto& tag : tags) {
        EXPECT_TRUE(decoder->IsSameFormat(AudioTagHeader{tag.header}));
        // A failed decode adds nothing to the PCM and is only counted, so callers catch it through
        // lengths or the count.
        if (!decoder->Decode(tag.payload.data(), static_cast<uint32_t>(tag.payload.size()), stream)) {
            if (failedCalls != nullptr) {
                ++*failedCalls;
            }
            continue;
        }
        // Decode empties the stream first, so it holds just this tag's samples.
        const auto samples = SamplesOf(stream->GetData(), stream->GetSize());
        pcm.insert(pcm.end(), samples.begin(), samples.end());
    }
    return pcm;
}

std::vector<int16_t> FfmpegDecode(const std::string& input)
{
    TempFolder folder;
    const std::string output = folder.Path("decoded.raw");
    // Raw signed 16-bit little-endian output, so the file reads straight back as samples.
    EXPECT_TRUE(RunFfmpeg("-i " + input + " -f s16le -acodec pcm_s16le " + output));
    return SamplesOf(ReadFileBytes(output));
}

} // namespace

TEST(AudioDecoderReference, NellymoserMatchesFfmpegOnNoise)
{
    NellySetTickSource(&FixedTick);
    struct Case {
        int rate;
        uint8_t header;
    };
    // Low-passed white noise: ffmpeg signs the noise of coefficients without bits at random
    // and we by the clock, so those coefficients must be quiet for the two to be compared;
    // the steep filter leaves them near one step of the 16-bit scale.
    const Case cases[] = {{8000, 0x52}, {16000, 0x42}, {11025, 0x66}, {22050, 0x6A}, {44100, 0x6E}};
    for (const auto& c : cases) {
        TempFolder folder;
        const std::string flv = folder.Path("nelly.flv");
        std::string filter = "anoisesrc=d=2:c=white:a=1:seed=3:r=" + std::to_string(c.rate);
        // Eight cascaded lowpasses at a sixteenth of the rate, for example 500 Hz for 8000 and
        // 2756 Hz for 44100.
        for (int stage = 0; stage < 8; ++stage) {
            filter += ",lowpass=f=" + std::to_string(c.rate / 16);
        }
        ASSERT_TRUE(RunFfmpeg("-f lavfi -i " + filter + " -c:a nellymoser -ar " + std::to_string(c.rate) + " -ac 1 " + flv));
        const auto tags = ReadFlvAudioTags(flv);
        ASSERT_FALSE(tags.empty()) << c.rate;
        // Only the codec and sample-size bits are compared here. The rate is checked through
        // GetSampleRateFromHeader on the next line.
        EXPECT_EQ(tags[0].header & 0xF2, c.header & 0xF2) << c.rate;
        EXPECT_EQ(GetSampleRateFromHeader(AudioTagHeader{tags[0].header}), static_cast<uint32_t>(c.rate));
        const auto ours = DecodeAll(tags);
        const auto theirs = FfmpegDecode(flv);
        // Equal lengths show that neither side drops or adds blocks.
        ASSERT_EQ(ours.size(), theirs.size()) << c.rate;
        EXPECT_GT(SnrDb(theirs, ours), 60.0) << c.rate;
    }
    NellySetTickSource(nullptr);
}

TEST(AudioDecoderReference, G711ExpansionEqualsFfmpegForEveryCode)
{
    // Each of the 256 codes appears once, in order, so sample i is the expansion of code i.
    std::vector<uint8_t> payload(256);
    for (int i = 0; i < 256; ++i) {
        payload[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    }
    for (const uint8_t header : {uint8_t{0x72}, uint8_t{0x82}}) {
        TempFolder folder;
        const std::string flv = folder.Path("g711.flv");
        // The 30-byte second tag supplies the 30 samples needed to push all 256 codes through the
        // decoder's delay.
        WriteFlvAudioFile(flv, {FlvAudioTag{header, payload}, FlvAudioTag{header, std::vector<uint8_t>(30, 0xD5)}});
        const auto theirs = FfmpegDecode(flv);
        ASSERT_GE(theirs.size(), 256u);
        for (int i = 0; i < 256; ++i) {
            // In these tests 0x72 selects A-law and 0x82 mu-law.
            const int16_t ours = header == 0x72 ? ExpandALaw(static_cast<uint8_t>(i)) : ExpandMuLaw(static_cast<uint8_t>(i));
            EXPECT_EQ(ours, theirs[static_cast<size_t>(i)]) << std::hex << int(header) << " code " << i;
        }
        // Through the decoder the same samples come out 30 samples later.
        const auto decoded = DecodeAll(ReadFlvAudioTags(flv));
        // 256 + 30 samples: 30 leading zeros from the delay, then the 256 expansions, which line
        // up with ffmpeg's first 256.
        ASSERT_EQ(decoded.size(), 286u);
        EXPECT_EQ(std::vector<int16_t>(decoded.begin(), decoded.begin() + 30), std::vector<int16_t>(30, 0));
        EXPECT_EQ(std::vector<int16_t>(decoded.begin() + 30, decoded.end()),
                  std::vector<int16_t>(theirs.begin(), theirs.begin() + 256));
    }
}

TEST(AudioDecoderReference, G711FilesFromFfmpegDecodeWholeAtEightKilohertz)
{
    // ffmpeg writes 8 kHz G.711 with 5512 Hz rate bits and in payloads above 960 bytes.
    for (const std::string codec : {"pcm_alaw", "pcm_mulaw"}) {
        TempFolder folder;
        const std::string flv = folder.Path("g711.flv");
        ASSERT_TRUE(RunFfmpeg("-f lavfi -i sine=f=300:d=1.5:r=8000 -c:a " + codec + " -ar 8000 -ac 1 " + flv));
        const auto tags = ReadFlvAudioTags(flv);
        ASSERT_FALSE(tags.empty());
        EXPECT_EQ(GetCodecFromHeader(AudioTagHeader{tags[0].header}),
                  codec == "pcm_alaw" ? AudioCodec::G711A : AudioCodec::G711U);
        EXPECT_EQ(GetSampleRateFromHeader(AudioTagHeader{tags[0].header}), 8000u);
        size_t bytes = 0;
        for (const auto& tag : tags) {
            bytes += tag.payload.size();
        }
        EXPECT_GT(tags[0].payload.size(), 960u);
        const auto ours = DecodeAll(tags);
        const auto theirs = FfmpegDecode(flv);
        // G.711 gives one sample per byte, so both decoders produce exactly as many samples as
        // there are payload bytes.
        ASSERT_EQ(ours.size(), bytes);
        ASSERT_EQ(theirs.size(), bytes);
        // Ours lags ffmpeg by the 30-sample delay, so the comparison shifts by 30 and leaves out
        // ffmpeg's last 30 samples.
        EXPECT_EQ(std::vector<int16_t>(ours.begin() + 30, ours.end()),
                  std::vector<int16_t>(theirs.begin(), theirs.end() - 30));
    }
}

TEST(AudioDecoderReference, SpeexEqualsLibspeexDirectly)
{
    for (const int framesPerPacket : {1, 2}) {
        TempFolder folder;
        const std::string flv = folder.Path("speex.flv");
        ASSERT_TRUE(RunFfmpeg("-f lavfi -i sine=f=440:d=1:r=16000 -c:a libspeex -ar 16000 -ac 1 -frames_per_packet " +
                              std::to_string(framesPerPacket) + " " + flv));
        const auto tags = ReadFlvAudioTags(flv);
        ASSERT_FALSE(tags.empty());
        EXPECT_EQ(GetCodecFromHeader(AudioTagHeader{tags[0].header}), AudioCodec::Speex);
        EXPECT_EQ(GetSampleRateFromHeader(AudioTagHeader{tags[0].header}), 16000u);

        // The reference decoder is set up the way the decompressor sets up its own: wideband mode
        // with enhancement on.
        void* state = speex_decoder_init(&speex_wb_mode);
        int enhance = 1;
        speex_decoder_ctl(state, SPEEX_SET_ENH, &enhance);
        SpeexBits bits;
        speex_bits_init(&bits);
        std::vector<int16_t> reference;
        for (const auto& tag : tags) {
            speex_bits_read_from(&bits, reinterpret_cast<const char*>(tag.payload.data()), static_cast<int>(tag.payload.size()));
            // Each packet holds exactly framesPerPacket frames of 320 samples.
            for (int frame = 0; frame < framesPerPacket; ++frame) {
                float decoded[320];
                ASSERT_EQ(speex_decode(state, &bits, decoded), 0);
                for (float value : decoded) {
                    // Clamping, then rounding half up: the decompressor's SaturatingRound must
                    // give the same results for the outputs to be equal.
                    reference.push_back(static_cast<int16_t>(std::floor(std::clamp(value, -32768.0f, 32767.0f) + 0.5f)));
                }
            }
        }
        speex_bits_destroy(&bits);
        speex_decoder_destroy(state);

        const auto ours = DecodeAll(tags);
        // Every packet must decode fully, with no frame held back or dropped.
        EXPECT_EQ(ours.size(), tags.size() * 320 * static_cast<size_t>(framesPerPacket));
        EXPECT_EQ(ours, reference) << framesPerPacket;
    }
}

TEST(AudioDecoderReference, OpusEqualsLibopusDirectly)
{
    struct Case {
        int channels;
        int frameMs;
        uint8_t header;
    };
    // 120 ms packets are the longest case and fill the decompressor's 5760-frame scratch exactly.
    const Case cases[] = {{1, 20, 0xC2}, {2, 20, 0xC3}, {1, 120, 0xC2}, {2, 120, 0xC3}, {2, 60, 0xC3}};
    for (const auto& c : cases) {
        TempFolder folder;
        const std::string ogg = folder.Path("opus.ogg");
        ASSERT_TRUE(RunFfmpeg("-f lavfi -i anoisesrc=d=1:c=pink:r=48000:a=0.3 -c:a libopus -ac " + std::to_string(c.channels) +
                              " -frame_duration " + std::to_string(c.frameMs) + " " + ogg));
        const auto packets = ReadOggAudioPackets(ogg);
        ASSERT_GT(packets.size(), 3u);
        std::vector<FlvAudioTag> tags;
        for (const auto& packet : packets) {
            // Each Ogg packet becomes one FLV tag body unchanged.
            tags.push_back(FlvAudioTag{c.header, packet});
        }

        int error = 0;
        OpusDecoder* reference = opus_decoder_create(48000, c.channels, &error);
        ASSERT_EQ(error, OPUS_OK);
        std::vector<int16_t> expected;
        for (const auto& packet : packets) {
            std::vector<int16_t> pcm(static_cast<size_t>(5760 * c.channels));
            const int frames = opus_decode(reference, packet.data(), static_cast<opus_int32>(packet.size()), pcm.data(), 5760, 0);
            // 48 frames per millisecond at 48 kHz, so 960 frames for 20 ms and 5760 for 120 ms.
            ASSERT_EQ(frames, 48 * c.frameMs);
            expected.insert(expected.end(), pcm.begin(), pcm.begin() + frames * c.channels);
        }
        opus_decoder_destroy(reference);

        size_t failed = 0;
        EXPECT_EQ(DecodeAll(tags, &failed), expected) << c.channels << " " << c.frameMs;
        // No call may fail, so no packet was rejected as empty, oversized or undecodable.
        EXPECT_EQ(failed, 0u);
    }
}

TEST(AudioDecoderReference, FfmpegDecodesOurNellymoserBlocks)
{
    // Speech-like input (two tones and some noise); ffmpeg's decoding of our blocks follows it
    // closely once the transform's half block of delay is taken out.
    constexpr int kRate = 22050;
    constexpr int kBlocks = 160;
    std::vector<float> input(kBlocks * 256);
    uint32_t noise = 1;
    for (size_t i = 0; i < input.size(); ++i) {
        // A fixed linear congruential generator makes the noise the same on every run.
        noise = noise * 1664525u + 1013904223u;
        const double t = static_cast<double>(i) / kRate;
        // The state read as signed and divided by 2^31 lies in [-1, 1), so the noise is within
        // +-200.
        input[i] = static_cast<float>(6000 * std::sin(2 * M_PI * 330 * t) + 3000 * std::sin(2 * M_PI * 1250 * t) +
                                      200.0 * (static_cast<int32_t>(noise) / 2147483648.0));
    }
    NellyHandle* encoder = nullptr;
    ASSERT_EQ(NellyEncoderCreate(&encoder), kNellyOk);
    std::vector<FlvAudioTag> tags;
    // Each block fills 64 bytes of the tag body, so a tag carries 4 x 256 = 1024 samples.
    for (int b = 0; b < kBlocks; b += 4) { // 4 blocks per tag, as a 22 kHz writer sends them
        FlvAudioTag tag{0x6A, std::vector<uint8_t>(4 * 64, 0)};
        for (int k = 0; k < 4; ++k) {
            // A fresh write position for each block.
            uint16_t byte = 0;
            uint8_t bit = 0;
            NellyEncodeBlock(encoder->state, input.data() + (b + k) * 256, tag.payload.data() + k * 64, byte, bit, 64);
        }
        tags.push_back(std::move(tag));
    }
    ASSERT_EQ(NellyEncoderDestroy(&encoder), kNellyOk);

    TempFolder folder;
    const std::string flv = folder.Path("ours.flv");
    WriteFlvAudioFile(flv, tags);
    const auto decoded = FfmpegDecode(flv);
    // Each 256-sample block decodes to 256 samples, so the lengths match exactly.
    ASSERT_EQ(decoded.size(), input.size());
    double cross = 0;
    double inputEnergy = 0;
    double decodedEnergy = 0;
    // Skips the first 1024 samples and compares input i with decoded i + 128, which is the
    // transform's half block of delay.
    for (size_t i = 1024; i + 128 < input.size(); ++i) {
        cross += input[i] * decoded[i + 128];
        inputEnergy += input[i] * input[i];
        decodedEnergy += static_cast<double>(decoded[i + 128]) * decoded[i + 128];
    }
    // The normalised cross-correlation at that fixed lag must exceed 0.98.
    EXPECT_GT(cross / std::sqrt(inputEnergy * decodedEnergy), 0.98);
}
