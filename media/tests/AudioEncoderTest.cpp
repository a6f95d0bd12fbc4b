// The encoders' framing: how much input each call takes, the header byte, the payload size,
// configuration and failures.

#include "media/AudioEncoder.h"
#include "media/NellyCompressor.h"
#include "media/OpusEncoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Each call gives mono 16-bit input at the given rate; the stereo rows further down build the same
// struct with the middle field set to true.
constexpr AudioFormat kMono16At(SampleRateIndex rate)
{
    return AudioFormat{rate, false, 16};
}

// A tone as native-order 16-bit bytes.
std::vector<unsigned char> ToneBytes(size_t bytes, double rate)
{
    // The vector starts zeroed and the loop writes only whole samples, so an odd byte count leaves
    // the last byte 0: 3839 bytes give 1919 samples and one zero byte.
    std::vector<unsigned char> out(bytes);
    for (size_t i = 0; i + 1 < bytes; i += 2) {
        // The sample index is i / 2, and a 440 Hz sine at amplitude 8000 stays well inside
        // int16_t.
        const auto sample = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * static_cast<double>(i / 2) / rate));
        std::memcpy(out.data() + i, &sample, 2);
    }
    return out;
}

// The length can be shorter than the vector, so one tone can be offered in growing prefixes, as
// the Nellymoser sweep does.
DataSpan SpanOf(const std::vector<unsigned char>& bytes, size_t length)
{
    return {bytes.data(), length};
}

// Overriding EncodeFrame to return 0 and an empty span makes every frame fail to encode while the
// framing around it stays that of COpusEncoder.
class FailingOpusEncoder : public COpusEncoder {
public:
    uint64_t EncodeFrame(const DataSpan&, DataSpan& encoded) override
    {
        encoded = {};
        return 0;
    }
};

} // namespace

TEST(AudioEncoder, OneFramePerCallAtTheCodecsSize)
{
    // One row per offered size: available is the bytes offered, consumed what Encode must report
    // taking, and header the first byte of any output.
    struct Case {
        AudioCodec codec;
        AudioFormat format;
        size_t available;
        uint64_t consumed;
        size_t outputSize; // 0: nothing; SIZE_MAX: a packet of any size
        uint8_t header;
    };
    // Opus packets vary in length, so SIZE_MAX marks rows where only the header byte and a length
    // above one are checked.
    const size_t packet = SIZE_MAX;
    // Opus at 48 kHz takes 40 ms frames, 1920 samples: 3840 bytes mono or 7680 stereo, and one
    // byte fewer gives nothing, while 7680 mono bytes still yield one frame. Nellymoser writes a
    // one-byte header and 64-byte blocks of 256 samples, in whole blocks and at least four per
    // call: 2048 bytes are 1024 samples and four blocks, and 5000 bytes are taken as nine blocks,
    // 4608 bytes. At 48 kHz, 2228 bytes are 1114 samples, about 1023.5 at 44.1 kHz, one short.
    const Case cases[] = {
        {AudioCodec::Opus, kMono16At(SampleRateIndex::Rate48000), 3839, 0, 0, 0},
        {AudioCodec::Opus, kMono16At(SampleRateIndex::Rate48000), 3840, 3840, packet, 0xC2},
        {AudioCodec::Opus, kMono16At(SampleRateIndex::Rate48000), 7680, 3840, packet, 0xC2},
        {AudioCodec::Opus, {SampleRateIndex::Rate48000, true, 16}, 7679, 0, 0, 0},
        {AudioCodec::Opus, {SampleRateIndex::Rate48000, true, 16}, 7680, 7680, packet, 0xC3},
        {AudioCodec::Nelly, kMono16At(SampleRateIndex::Rate22050), 2047, 0, 0, 0},
        {AudioCodec::Nelly, kMono16At(SampleRateIndex::Rate22050), 2048, 2048, 1 + 4 * 64, 0x6A},
        {AudioCodec::Nelly, kMono16At(SampleRateIndex::Rate22050), 5000, 4608, 1 + 9 * 64, 0x6A},
        {AudioCodec::Nelly, kMono16At(SampleRateIndex::Rate11025), 4096, 4096, 1 + 8 * 64, 0x66},
        {AudioCodec::Nelly, kMono16At(SampleRateIndex::Rate44100), 2048, 2048, 1 + 4 * 64, 0x6E},
        // 48 kHz is coded at 44.1 kHz: 1115 samples give 1024 after resampling.
        {AudioCodec::Nelly, kMono16At(SampleRateIndex::Rate48000), 2228, 0, 0, 0},
        {AudioCodec::Nelly, kMono16At(SampleRateIndex::Rate48000), 2230, 2230, 1 + 4 * 64, 0x6E},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(GetCodecName(c.codec)) + " " + std::to_string(c.available));
        const auto encoder = CreateAudioEncoder(c.codec);
        ASSERT_TRUE(encoder->Configure(c.format));
        const auto input = ToneBytes(c.available, GetSampleRateOfIndex(c.format.rate));
        // The rows with no output check UnreadCount 0, which holds only if Encode empties this
        // pre-filled buffer.
        CBuffer<unsigned char> output(3); // stale bytes that Encode must clear
        EXPECT_EQ(encoder->Encode(SpanOf(input, input.size()), output), c.consumed);
        if (c.outputSize == 0) {
            EXPECT_EQ(output.UnreadCount(), 0u);
            continue;
        }
        // More than one byte means a header followed by payload.
        ASSERT_GT(output.UnreadCount(), 1u);
        if (c.outputSize != packet) {
            EXPECT_EQ(output.UnreadCount(), c.outputSize);
        }
        // The low bit follows the channels (0xC2 mono, 0xC3 stereo Opus), and the Nellymoser byte
        // follows the coded rate: 0x66, 0x6A and 0x6E for 11025, 22050 and 44100, with 48 kHz
        // input getting 0x6E.
        EXPECT_EQ(output.data[output.offset], c.header);
    }
}

TEST(AudioEncoder, NellymoserAtAnotherRateTakesWholeSamplesForAtLeastFourBlocks)
{
    // However much is pending, a resampling encoder takes whole samples (the caller's PCM stays
    // aligned) and only what gives at least four blocks.
    for (const auto rate : {SampleRateIndex::Rate48000, SampleRateIndex::Rate96000}) {
        const auto input = ToneBytes(9000, GetSampleRateOfIndex(rate));
        // The step of 31 is odd, so the offered size alternates between odd and even and often
        // splits a sample, which is what makes the even-consumed check bite.
        for (size_t available = 2000; available <= input.size(); available += 31) {
            // A fresh encoder per size keeps resampler state from an earlier size out of the
            // result.
            CNellyCompressor encoder;
            ASSERT_TRUE(encoder.Configure(kMono16At(rate)));
            CBuffer<unsigned char> output;
            const uint64_t consumed = encoder.Encode(SpanOf(input, available), output);
            SCOPED_TRACE(available);
            EXPECT_EQ(consumed % 2, 0u);
            EXPECT_LE(consumed, available);
            if (consumed == 0) {
                EXPECT_EQ(output.UnreadCount(), 0u);
                continue;
            }
            EXPECT_EQ(output.data[0], 0x6E);
            // A header plus four or more 64-byte blocks, and only whole blocks.
            EXPECT_GE(output.UnreadCount(), 1u + 4 * 64);
            EXPECT_EQ((output.UnreadCount() - 1) % 64, 0u);
        }
    }
}

TEST(AudioEncoder, OpusResamplesOtherRatesToFortyMillisecondPackets)
{
    struct Case {
        SampleRateIndex rate;
        // frameBytes is 40 ms of mono 16-bit input: 441 samples (882 bytes) at 11025 Hz, up to
        // 3840 samples (7680 bytes) at 96000 Hz.
        uint64_t frameBytes;
    };
    for (const auto& c : {Case{SampleRateIndex::Rate11025, 882}, Case{SampleRateIndex::Rate22050, 1764},
                          Case{SampleRateIndex::Rate44100, 3528}, Case{SampleRateIndex::Rate96000, 7680}}) {
        COpusEncoder encoder;
        ASSERT_TRUE(encoder.Configure(kMono16At(c.rate)));
        const auto input = ToneBytes(c.frameBytes * 10, GetSampleRateOfIndex(c.rate));
        int packets = 0;
        // Each call is offered all the remaining input but must take exactly one frame, so ten
        // calls walk the ten frames.
        for (size_t at = 0; at < input.size(); at += c.frameBytes) {
            CBuffer<unsigned char> output;
            EXPECT_EQ(encoder.Encode({input.data() + at, input.size() - at}, output), c.frameBytes);
            if (output.UnreadCount() > 0) {
                EXPECT_EQ(output.data[0], 0xC2);
                ++packets;
            }
        }
        // The resampler holds a sample or two back, so the first call may come up short.
        EXPECT_GE(packets, 9) << static_cast<int>(c.rate);
    }
}

TEST(AudioEncoder, OnlyTheFirstSuccessfulConfigurationCounts)
{
    COpusEncoder opus;
    CBuffer<unsigned char> output;
    const auto input = ToneBytes(3840, 48000);
    // Before any Configure succeeds, Encode takes nothing; 8-bit input and rate index 9 are
    // refused and leave the encoder in that state.
    EXPECT_EQ(opus.Encode(SpanOf(input, input.size()), output), 0u) << "unconfigured";
    EXPECT_FALSE(opus.Configure({SampleRateIndex::Rate48000, false, 8}));
    EXPECT_FALSE(opus.Configure({static_cast<SampleRateIndex>(9), false, 16}));
    EXPECT_EQ(opus.Encode(SpanOf(input, input.size()), output), 0u) << "still unconfigured";
    ASSERT_TRUE(opus.Configure(kMono16At(SampleRateIndex::Rate48000)));
    EXPECT_TRUE(opus.Configure(kMono16At(SampleRateIndex::Rate48000)));
    // Later Configure calls still return true, but GetInputFormat keeps the first format and
    // Encode keeps its 40 ms mono framing.
    EXPECT_TRUE(opus.Configure({SampleRateIndex::Rate22050, true, 16}));
    EXPECT_EQ(opus.GetInputFormat(), kMono16At(SampleRateIndex::Rate48000));
    EXPECT_EQ(opus.Encode(SpanOf(input, input.size()), output), 3840u);
    EXPECT_EQ(output.data[0], 0xC2);

    CNellyCompressor nelly;
    ASSERT_TRUE(nelly.Configure(kMono16At(SampleRateIndex::Rate48000)));
    // Nellymoser configured at 48 kHz codes at 44.1 kHz, and a second Configure at 22050 does not
    // change that.
    EXPECT_EQ(nelly.GetCodecFormat(), kMono16At(SampleRateIndex::Rate44100));
    EXPECT_TRUE(nelly.Configure(kMono16At(SampleRateIndex::Rate22050)));
    EXPECT_EQ(nelly.GetCodecFormat(), kMono16At(SampleRateIndex::Rate44100));
}

TEST(AudioEncoder, AFrameThatFailsToEncodeIsTakenWithoutOutput)
{
    FailingOpusEncoder encoder;
    ASSERT_TRUE(encoder.Configure(kMono16At(SampleRateIndex::Rate48000)));
    const auto input = ToneBytes(3840, 48000);
    CBuffer<unsigned char> output(5);
    // The failed frame's 3840 bytes are still reported as consumed, and the pre-filled output ends
    // empty.
    EXPECT_EQ(encoder.Encode(SpanOf(input, input.size()), output), 3840u);
    EXPECT_EQ(output.UnreadCount(), 0u);
}

TEST(AudioEncoder, FactoryPicksTheEncoderByCodec)
{
    struct Case {
        AudioCodec codec;
        int frameMs; // 0: no encoder
    };
    // The three Nellymoser kinds report 46 ms frames and Opus 40 ms; a 0 means CreateAudioEncoder
    // returns null, as for Speex, G.711 mu-law, MP3, Unknown and the out-of-range -1.
    const Case cases[] = {{AudioCodec::Nelly16k, 46}, {AudioCodec::Nelly8k, 46}, {AudioCodec::Nelly, 46},
                          {AudioCodec::Opus, 40},     {AudioCodec::Speex, 0},    {AudioCodec::G711U, 0},
                          {AudioCodec::Mp3, 0},       {AudioCodec::Unknown, 0},  {static_cast<AudioCodec>(-1), 0}};
    for (const auto& c : cases) {
        const auto encoder = CreateAudioEncoder(c.codec);
        if (c.frameMs == 0) {
            EXPECT_EQ(encoder, nullptr) << static_cast<int>(c.codec);
            continue;
        }
        ASSERT_NE(encoder, nullptr) << static_cast<int>(c.codec);
        EXPECT_EQ(encoder->GetFrameDuration().count(), c.frameMs);
    }
}
