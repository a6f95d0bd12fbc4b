// The Nellymoser core on its own: exact block bits, the handle API's checks, conversion, and
// the encoder and decoder agreeing with each other.

#include "media/NellyCodec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

// Holds 64 starting values for the first band, indexed by the block's first 6 bits.
constexpr float kInit[64] = {3134,  5342,  6870,  7792,  8569,  9185,  9744,  10191, 10631, 11061, 11434, 11770, 12116,
                             12513, 12925, 13300, 13674, 14027, 14352, 14716, 15117, 15477, 15824, 16157, 16513, 16804,
                             17090, 17401, 17679, 17948, 18238, 18520, 18764, 19078, 19381, 19640, 19921, 20205, 20500,
                             20813, 21162, 21465, 21794, 22137, 22453, 22756, 23067, 23350, 23636, 23926, 24227, 24521,
                             24819, 25107, 25414, 25730, 26120, 26497, 26895, 27344, 27877, 28463, 29426, 31355};
// Holds 32 steps, each indexed by a later 5-bit field and added to the previous band's value.
constexpr float kDelta[32] = {-11725, -9420, -7910, -6801, -5948, -5233, -4599, -4039, -3507, -3030, -2596,
                              -2170,  -1774, -1383, -1016, -660,  -329,  -1,    337,   696,   1085,  1512,
                              1962,   2433,  2968,  3569,  4314,  5279,  6622,  8154,  10076, 12975};
// Gives the start of each of the 23 bands over 124 coefficients; the final 124 closes the last
// band.
constexpr int kBandStart[24] = {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 21, 24, 28, 32, 37, 43, 49, 56, 64, 73, 83, 95, 109, 124};

// Provides a tick source that always returns the same value; the decode tests install it and
// remove it afterwards by passing nullptr.
uint32_t FixedTick()
{
    return 12345;
}

// The independent reading of a block's header: 6 + 22 x 5 bits, least significant bit first.
std::vector<float> CoefficientExponents(const uint8_t* block)
{
    int position = 0;
    // Reads count bits from position onward, where bit p is bit p % 8 of byte p / 8, and assembles
    // them least significant bit first.
    const auto take = [&](int count) {
        uint32_t value = 0;
        for (int i = 0; i < count; ++i, ++position) {
            value |= ((block[position / 8] >> (position % 8)) & 1u) << i;
        }
        return value;
    };
    // Band 0 comes from kInit, and each later band adds a kDelta step to the band before it.
    std::vector<float> bands{kInit[take(6)]};
    for (int band = 1; band < 23; ++band) {
        bands.push_back(bands.back() + kDelta[take(5)]);
    }
    std::vector<float> exponents;
    for (int band = 0; band < 23; ++band) {
        // Repeats each band's value over that band's coefficients, which gives 124 exponents.
        exponents.insert(exponents.end(), static_cast<size_t>(kBandStart[band + 1] - kBandStart[band]), bands[band]);
    }
    return exponents;
}

// Creates an encoder or decoder handle and destroys it at the end of its scope, checking the
// status of the matching destroy call.
struct Handle {
    explicit Handle(bool encoder) : encoder(encoder)
    {
        EXPECT_EQ(encoder ? NellyEncoderCreate(&handle) : NellyDecoderCreate(&handle), kNellyOk);
    }
    ~Handle()
    {
        if (handle != nullptr) {
            EXPECT_EQ(encoder ? NellyEncoderDestroy(&handle) : NellyDecoderDestroy(&handle), kNellyOk);
        }
    }
    bool encoder;
    NellyHandle* handle = nullptr;
};

} // namespace

TEST(NellyCodec, ZeroInputEncodesToTheKnownBlock)
{
    Handle encoder(true);
    std::vector<int16_t> pcm(256, 0);
    std::vector<uint8_t> block(64, 0);
    NellyParams params;
    params.pcm = pcm.data();
    params.block = block.data();
    params.blockLength = 64;
    ASSERT_EQ(NellyEncode(&params, encoder.handle), kNellyOk);
    // The low six bits of 0x40 are 0, so band 0 is kInit[0] = 3134; bits 6 to 10 read 1 + 8 = 9,
    // and kDelta[9] = -3030 gives band 1 the value 104.
    EXPECT_EQ(block[0], 0x40);
    EXPECT_EQ(block[1], 0x8A);
    EXPECT_EQ(block[2], 0x31);
    EXPECT_EQ(block[3], 0xC6);

    const std::vector<float> exponents = CoefficientExponents(block.data());
    EXPECT_EQ(exponents[0], 3134);
    EXPECT_EQ(exponents[2], 104);
    EXPECT_EQ(exponents[4], 103);
    EXPECT_EQ(exponents[123], 83);
    int32_t bits[124];
    // Allocation on these exponents leaves no padding and hands out 198 bits over the 124
    // coefficients.
    EXPECT_EQ(NellyBitAllocation(exponents.data(), bits), 0);
    int total = 0;
    for (int b : bits) {
        total += b;
    }
    EXPECT_EQ(total, 198);
}

TEST(NellyCodec, ReadPositionEndsAtThePaddedLength)
{
    // Every block decodes; the reader ends 116 + 198 + (198 - padding) bits in.
    NellySetTickSource(&FixedTick);
    std::mt19937 random(7);
    // The blocks are an all-zero block, an all-ones block and 200 random blocks from a fixed seed.
    std::vector<std::vector<uint8_t>> blocks{std::vector<uint8_t>(64, 0), std::vector<uint8_t>(64, 0xFF)};
    for (int i = 0; i < 200; ++i) {
        std::vector<uint8_t> block(64);
        for (auto& byte : block) {
            byte = static_cast<uint8_t>(random());
        }
        blocks.push_back(block);
    }
    bool sawPadding = false;
    for (const auto& block : blocks) {
        // Each block gets a fresh decoder.
        Handle decoder(false);
        std::vector<int16_t> pcm(256);
        NellyParams params;
        params.pcm = pcm.data();
        params.block = const_cast<uint8_t*>(block.data());
        params.blockLength = 64;
        ASSERT_EQ(NellyDecode(&params, decoder.handle), kNellyOk);
        EXPECT_EQ(params.pcmCount, 256);
        int32_t bits[124];
        const int32_t padding = NellyBitAllocation(CoefficientExponents(block.data()).data(), bits);
        sawPadding |= padding > 0;
        // The reader covers 116 header bits, 198 allocated bits, then 198 less the padding; a
        // block holds 512 bits, so zero padding wraps to position 0 and padding of 5 ends at 507,
        // which is byte 63, bit 3.
        const int end = 116 + 198 + (198 - padding);
        EXPECT_EQ(params.readByte * 8 + params.readBit, end % 512) << padding;
    }
    // At least one block must have padding, so that the padded case is exercised.
    EXPECT_TRUE(sawPadding);
    NellySetTickSource(nullptr);
}

TEST(NellyCodec, HandleChecks)
{
    Handle decoder(false);
    Handle encoder(true);
    std::vector<int16_t> pcm(256);
    std::vector<uint8_t> block(64);
    NellyHandle destroyed; // what destroy leaves: magic and kind cleared
    struct Case {
        const char* what;
        NellyHandle* handle;
        bool decode;
        void (*change)(NellyParams&);
        int32_t status;
    };
    // Each case starts from valid parameters, breaks one thing and names the status that must come
    // back.
    const Case cases[] = {
        {"read bit 8", decoder.handle, true, [](NellyParams& p) { p.readBit = 8; }, kNellyBadReadBit},
        {"read byte 64", decoder.handle, true, [](NellyParams& p) { p.readByte = 64; }, kNellyBadReadByte},
        {"write byte 64", decoder.handle, true, [](NellyParams& p) { p.writeByte = 64; }, kNellyBadWriteByte},
        {"write bit 8", encoder.handle, false, [](NellyParams& p) { p.writeBit = 8; }, kNellyBadWriteBit},
        {"null block", decoder.handle, true, [](NellyParams& p) { p.block = nullptr; }, kNellyNullBlock},
        {"null pcm", encoder.handle, false, [](NellyParams& p) { p.pcm = nullptr; }, kNellyNullPcm},
        {"decode on encoder", encoder.handle, true, [](NellyParams&) {}, kNellyNotDecoder},
        {"encode on decoder", decoder.handle, false, [](NellyParams&) {}, kNellyWrongKind},
        {"destroyed handle", &destroyed, true, [](NellyParams&) {}, kNellyBadMagic},
        {"null handle", nullptr, false, [](NellyParams&) {}, kNellyNullArgument},
    };
    for (const auto& c : cases) {
        NellyParams params;
        params.pcm = pcm.data();
        params.block = block.data();
        params.blockLength = 64;
        c.change(params);
        const NellyParams before = params;
        EXPECT_EQ(c.decode ? NellyDecode(&params, c.handle) : NellyEncode(&params, c.handle), c.status) << c.what;
        EXPECT_EQ(params.readByte, before.readByte) << c.what; // refused calls move nothing
        EXPECT_EQ(params.writeByte, before.writeByte) << c.what;
        EXPECT_EQ(params.pcmCount, 0) << c.what;
    }
    // Null parameters, destroying an encoder as a decoder, and a null destroy argument are refused
    // as well.
    EXPECT_EQ(NellyDecode(nullptr, decoder.handle), kNellyNullArgument);
    NellyHandle* wrong = encoder.handle;
    EXPECT_EQ(NellyDecoderDestroy(&wrong), kNellyWrongKind);
    EXPECT_EQ(NellyDecoderDestroy(nullptr), kNellyNullArgument);
}

TEST(NellyCodec, SampleConversionClampsAndTruncates)
{
    // Values clamp to the int16 range, fractions truncate toward zero, 32767.5 stays 32767 and NaN
    // becomes 0.
    const std::pair<float, int16_t> cases[] = {{40000.0f, 32767}, {-40000.0f, -32768}, {1.9f, 1},
                                               {-1.9f, -1},       {32767.5f, 32767},   {NAN, 0}};
    for (const auto& [value, sample] : cases) {
        EXPECT_EQ(NellySampleFromFloat(value), sample) << value;
    }
}

TEST(NellyCodec, RoundTripKeepsATone)
{
    // Encoder and decoder agree on every field: a tone survives with a high SNR once the
    // transform has filled (one half block of delay).
    Handle encoder(true);
    Handle decoder(false);
    NellySetTickSource(&FixedTick);
    constexpr int kBlocks = 40;
    std::vector<float> input(kBlocks * 256);
    for (size_t i = 0; i < input.size(); ++i) {
        // The input is a 440 Hz tone at amplitude 8000, sampled at 22050 Hz, over 40 blocks of 256
        // samples.
        input[i] = static_cast<float>(8000.0 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 22050.0));
    }
    std::vector<float> output;
    for (int b = 0; b < kBlocks; ++b) {
        uint8_t block[64] = {};
        uint16_t byte = 0;
        uint8_t bit = 0;
        // Calls the block-level functions on the handles' state, with byte and bit reset to 0 for
        // each 64-byte block so the encoder and decoder start from the same position.
        NellyEncodeBlock(encoder.handle->state, input.data() + b * 256, block, byte, bit, 64);
        float decoded[256];
        byte = 0;
        bit = 0;
        NellyDecodeBlock(decoder.handle->state, decoded, block, byte, bit, 64);
        output.insert(output.end(), decoded, decoded + 256);
    }
    double signal = 0;
    double noise = 0;
    // Skips the first 1024 samples (four blocks) and compares input i with output i + 128, the
    // half-block delay; the loop bound keeps i + 128 inside the output.
    for (size_t i = 1024; i + 128 < input.size(); ++i) {
        signal += input[i] * input[i];
        noise += (output[i + 128] - input[i]) * (output[i + 128] - input[i]);
    }
    // 15 dB means the error energy must stay below about 3% of the tone's energy.
    EXPECT_GT(10 * std::log10(signal / noise), 15.0);
    NellySetTickSource(nullptr);
}
