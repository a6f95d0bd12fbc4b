// The decoders' own rules: which decoder a header gets, what each returns for short, empty,
// oversized and broken payloads, and the G.711 delay across payloads.

#include "media/AudioDecoderFactory.h"
#include "media/G711Decompressor.h"
#include "media/Mp3Decompressor.h"
#include "media/NellyDecompressor.h"
#include "media/OpusDecompressor.h"
#include "media/SpeexDecompressor.h"
#include "platform/RandomAccessStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <typeinfo>
#include <vector>

namespace {

std::vector<int16_t> SamplesIn(const CRandomAccessStream& stream)
{
    // Two bytes per sample, so an odd last byte is left out.
    std::vector<int16_t> samples(stream.GetSize() / 2);
    if (!samples.empty()) {
        std::memcpy(samples.data(), stream.GetData(), samples.size() * 2);
    }
    return samples;
}

} // namespace

TEST(AudioDecoder, FactoryPicksTheDecoderByCodec)
{
    struct Case {
        int32_t header;
        const std::type_info* type; // null: no decoder
    };
    // Each header byte paired with the decoder type the factory must return, or null where it must
    // return none.
    const Case cases[] = {
        {0x42, &typeid(CNellyDecompressor)}, {0x52, &typeid(CNellyDecompressor)}, {0x6A, &typeid(CNellyDecompressor)},
        {0xB2, &typeid(CSpeexDecompressor)}, {0x72, &typeid(CG711Decompressor)},  {0x82, &typeid(CG711Decompressor)},
        {0xC2, &typeid(COpusDecompressor)},  {0xC3, &typeid(COpusDecompressor)},  {0x2E, &typeid(CMp3Decompressor)},
        {0xAF, nullptr},                     {0x1A, nullptr},                     {0x3A, nullptr},
        {0x0A, nullptr},                     {0xE2, &typeid(CMp3Decompressor)},   {0xF2, nullptr},
        {0x92, nullptr},                     {0xD2, nullptr},                     {0x142, nullptr},
    };
    for (const auto& c : cases) {
        const auto decoder = CreateAudioDecoder(AudioTagHeader{c.header});
        if (c.type == nullptr) {
            EXPECT_EQ(decoder, nullptr) << std::hex << c.header;
            continue;
        }
        ASSERT_NE(decoder, nullptr) << std::hex << c.header;
        const IAudioDecoder& held = *decoder;
        EXPECT_EQ(typeid(held), *c.type) << std::hex << c.header;
        EXPECT_TRUE(decoder->IsSameFormat(AudioTagHeader{c.header}));
        // Flipping bit 2 changes the rate bits, and flipping bit 0 changes the channel bit. Either
        // must count as a different format.
        EXPECT_FALSE(decoder->IsSameFormat(AudioTagHeader{c.header ^ 0x04})) << "rate bits differ";
        EXPECT_FALSE(decoder->IsSameFormat(AudioTagHeader{c.header ^ 0x01})) << "channels differ";
    }
}

TEST(AudioDecoder, PayloadSizesAndFailures)
{
    struct Case {
        const char* what;
        int32_t header;
        std::vector<uint8_t> payload;
        bool decoded;
        uint32_t bytes;
    };
    // 64 bytes is one Nelly block of 256 samples, or 512 bytes of PCM. 130 bytes holds two whole
    // blocks, and the 2 bytes left over are not decoded.
    const Case cases[] = {
        {"nelly 63 bytes", 0x6A, std::vector<uint8_t>(63, 1), false, 0},
        {"nelly 64 bytes", 0x6A, std::vector<uint8_t>(64, 1), true, 512},
        {"nelly 130 bytes", 0x6A, std::vector<uint8_t>(130, 1), true, 1024},
        {"nelly above 64 KiB", 0x6A, std::vector<uint8_t>(kMaxAudioPayload + 64, 1), false, 0},
        {"speex 2 bytes", 0xB2, {0x12, 0x34}, false, 0},
        {"speex empty", 0xB2, {}, false, 0},
        {"speex above 64 KiB", 0xB2, std::vector<uint8_t>(kMaxAudioPayload + 1, 0x55), false, 0},
        {"opus garbage", 0xC2, {0xFF, 0xFF, 0xFF}, false, 0},
        {"opus empty", 0xC2, {}, false, 0},
        {"g711 empty", 0x82, {}, true, 0},
        {"g711 2048 bytes", 0x82, std::vector<uint8_t>(2048, 0xFF), true, 4096},
        {"g711 above 64 KiB", 0x72, std::vector<uint8_t>(kMaxAudioPayload + 1, 0xD5), false, 0},
        {"g711 exactly 64 KiB", 0x72, std::vector<uint8_t>(kMaxAudioPayload, 0xD5), true, 2 * kMaxAudioPayload},
    };
    for (const auto& c : cases) {
        auto stream = CreateRandomAccessStream();
        // The stale bytes show that Decode replaces the stream's contents instead of appending to
        // them.
        stream->PutBytes("stale", 5);
        const auto decoder = CreateAudioDecoder(AudioTagHeader{c.header});
        ASSERT_NE(decoder, nullptr) << c.what;
        const bool decoded = decoder->Decode(c.payload.data(), static_cast<uint32_t>(c.payload.size()), stream);
        EXPECT_EQ(decoded, c.decoded) << c.what;
        if (decoded) {
            EXPECT_EQ(stream->GetSize(), c.bytes) << c.what;
        }
    }
}

TEST(AudioDecoder, G711DelayRunsAcrossPayloads)
{
    CG711Decompressor decoder(AudioTagHeader{0x82});
    auto stream = CreateRandomAccessStream();
    // Payload lengths change from call to call; the output is the input 30 samples late.
    std::vector<int16_t> input;
    std::vector<int16_t> output;
    uint8_t code = 0;
    // Uneven lengths, including 0 and 7, check that the delay line carries across payloads of any
    // size.
    for (const uint32_t length : {160u, 160u, 7u, 1024u, 0u, 2048u, 45u}) {
        std::vector<uint8_t> payload(length);
        for (auto& byte : payload) {
            byte = code++;
            input.push_back(ExpandMuLaw(byte));
        }
        ASSERT_TRUE(decoder.Decode(payload.data(), length, stream));
        // Each call returns exactly two bytes per code. The delay shifts what comes out but not
        // how much.
        ASSERT_EQ(stream->GetSize(), 2 * length);
        const auto samples = SamplesIn(*stream);
        output.insert(output.end(), samples.begin(), samples.end());
    }
    ASSERT_EQ(output.size(), input.size());
    EXPECT_EQ(std::vector<int16_t>(output.begin(), output.begin() + 30), std::vector<int16_t>(30, 0));
    EXPECT_EQ(std::vector<int16_t>(output.begin() + 30, output.end()), std::vector<int16_t>(input.begin(), input.end() - 30));
}

TEST(AudioDecoder, G711KnownCodes)
{
    // Codes with known expansions, including mu-law zero and the largest magnitudes of both laws.
    EXPECT_EQ(ExpandMuLaw(0xFF), 0);
    EXPECT_EQ(ExpandMuLaw(0x00), -32124);
    EXPECT_EQ(ExpandMuLaw(0x80), 32124);
    EXPECT_EQ(ExpandALaw(0xD5), 8);
    EXPECT_EQ(ExpandALaw(0x55), -8);
    EXPECT_EQ(ExpandALaw(0xAA), 32256);
}
