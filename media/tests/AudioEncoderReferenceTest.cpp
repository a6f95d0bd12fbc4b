// The encoders against references: our Opus packets decoded by libopus, our Nellymoser frames
// wrapped in FLV and decoded by ffmpeg and by our own decoder; each must follow the input.

#include "FlvAudioFixture.h"

#include "media/AudioEncoder.h"
#include "media/NellyDecompressor.h"
#include "platform/RandomAccessStream.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <cstring>

using namespace NsMediaTest;

namespace {

// Two tones and a little noise, as the mixer would hand it over.
std::vector<int16_t> TwoTones(double seconds, double rate)
{
    std::vector<int16_t> samples(static_cast<size_t>(seconds * rate));
    uint32_t noise = 3;
    for (size_t i = 0; i < samples.size(); ++i) {
        // A fixed linear congruential generator makes the noise the same on every run.
        noise = noise * 1664525u + 1013904223u;
        const double t = static_cast<double>(i) / rate;
        samples[i] = static_cast<int16_t>(7000 * std::sin(2 * M_PI * 440 * t) + 4000 * std::sin(2 * M_PI * 1300 * t) +
                                          150.0 * (static_cast<int32_t>(noise) / 2147483648.0));
    }
    return samples;
}

// Feeds the samples in uneven pieces, as mixer ticks do, keeping what the encoder leaves;
// answers the FLV tag bodies it made.
std::vector<std::vector<uint8_t>> EncodeInPieces(NsCommon::IAudioEncoder& encoder, const std::vector<int16_t>& samples)
{
    std::vector<std::vector<uint8_t>> frames;
    CBuffer<unsigned char> pending;
    CBuffer<unsigned char> output;
    const auto* bytes = reinterpret_cast<const unsigned char*>(samples.data());
    const uint64_t total = samples.size() * 2;
    // The piece sizes in bytes differ, so frames straddle calls.
    const uint64_t pieces[] = {1102, 2000, 882, 3000};
    uint64_t at = 0;
    for (size_t i = 0; at < total; ++i) {
        const uint64_t piece = std::min(pieces[i % 4], total - at);
        AppendToBuffer(pending, bytes + at, piece);
        at += piece;
        // Everything pending is offered. Only the consumed bytes are removed, and the rest waits
        // for the next piece.
        const uint64_t consumed = encoder.Encode(UnreadSpan(pending), output);
        if (consumed > 0 && output.UnreadCount() > 0) {
            // Copied from the unread part, because output is reused by the next call.
            frames.emplace_back(output.data + output.offset, output.data + output.size);
        }
        ConsumeFromBuffer(pending, consumed);
    }
    return frames;
}

// The largest normalised cross-correlation of `tested` delayed by 0 to maxLag samples,
// over the reference after its first `skip` samples.
double BestCorrelation(const std::vector<int16_t>& reference, const std::vector<int16_t>& tested, size_t skip,
                       size_t maxLag)
{
    double best = -1;
    for (size_t lag = 0; lag <= maxLag; ++lag) {
        double cross = 0;
        double referenceEnergy = 0;
        double testedEnergy = 0;
        // The sum stops at the end of the shorter sequence once the lag is counted.
        for (size_t i = skip; i + lag < tested.size() && i < reference.size(); ++i) {
            const double r = reference[i];
            const double t = tested[i + lag];
            cross += r * t;
            referenceEnergy += r * r;
            testedEnergy += t * t;
        }
        // Lags where either side is silent are skipped. The result stays -1 if every lag is
        // skipped.
        if (referenceEnergy > 0 && testedEnergy > 0) {
            best = std::max(best, cross / std::sqrt(referenceEnergy * testedEnergy));
        }
    }
    return best;
}

} // namespace

TEST(AudioEncoderReference, LibopusDecodesOurPacketsToTheInput)
{
    const auto input = TwoTones(2.0, 48000);
    const auto encoder = CreateAudioEncoder(AudioCodec::Opus);
    ASSERT_TRUE(encoder->Configure({SampleRateIndex::Rate48000, false, 16}));
    const auto frames = EncodeInPieces(*encoder, input);
    // One packet per 1920 frames (40 ms at 48 kHz). A leftover shorter than one frame makes no
    // packet.
    ASSERT_EQ(frames.size(), input.size() / 1920);

    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
    ASSERT_EQ(error, OPUS_OK);
    std::vector<int16_t> decoded;
    for (const auto& frame : frames) {
        // The first byte is the FLV audio header, and the Opus packet follows it.
        ASSERT_EQ(frame[0], 0xC2);
        std::vector<int16_t> pcm(5760);
        const int count = opus_decode(decoder, frame.data() + 1, static_cast<opus_int32>(frame.size() - 1), pcm.data(), 5760, 0);
        // Every packet holds exactly 40 ms.
        ASSERT_EQ(count, 1920);
        decoded.insert(decoded.end(), pcm.begin(), pcm.begin() + count);
    }
    opus_decoder_destroy(decoder);
    // Skips the first 4800 samples (0.1 s) and allows up to 1000 samples of encoder delay.
    EXPECT_GT(BestCorrelation(input, decoded, 4800, 1000), 0.95);
}

TEST(AudioEncoderReference, FfmpegAndOurDecoderFollowOurNellymoser)
{
    struct Case {
        SampleRateIndex inputRate;
        uint32_t codecRate;
    };
    for (const auto& c : {Case{SampleRateIndex::Rate22050, 22050}, Case{SampleRateIndex::Rate44100, 44100}}) {
        const double rate = GetSampleRateOfIndex(c.inputRate);
        const auto input = TwoTones(2.0, rate);
        const auto encoder = CreateAudioEncoder(AudioCodec::Nelly);
        ASSERT_TRUE(encoder->Configure({c.inputRate, false, 16}));
        const auto frames = EncodeInPieces(*encoder, input);
        ASSERT_FALSE(frames.empty());

        std::vector<FlvAudioTag> tags;
        std::vector<int16_t> ours;
        // Our decoder is built from the header byte of the first frame the encoder made.
        CNellyDecompressor decompressor(AudioTagHeader{frames[0][0]});
        auto stream = CreateRandomAccessStream();
        for (const auto& frame : frames) {
            tags.push_back(FlvAudioTag{frame[0], std::vector<uint8_t>(frame.begin() + 1, frame.end())});
            ASSERT_TRUE(decompressor.Decode(frame.data() + 1, static_cast<uint32_t>(frame.size() - 1), stream));
            const auto samples = SamplesOf(stream->GetData(), stream->GetSize());
            ours.insert(ours.end(), samples.begin(), samples.end());
        }
        TempFolder folder;
        const std::string flv = folder.Path("ours.flv");
        WriteFlvAudioFile(flv, tags);
        const std::string raw = folder.Path("decoded.raw");
        // ffmpeg is asked for the input's rate, so its samples can be correlated with the input
        // directly.
        ASSERT_TRUE(RunFfmpeg("-i " + flv + " -f s16le -acodec pcm_s16le -ar " + std::to_string(c.codecRate) + " " + raw));
        const auto byFfmpeg = SamplesOf(ReadFileBytes(raw));
        EXPECT_GT(byFfmpeg.size(), input.size() * 9 / 10) << c.codecRate;
        // Both decodings skip the first 2048 samples and may lag the input by up to 512.
        EXPECT_GT(BestCorrelation(input, byFfmpeg, 2048, 512), 0.95) << c.codecRate;
        EXPECT_GT(BestCorrelation(input, ours, 2048, 512), 0.95) << c.codecRate;
    }
}
