// Hand-made frames. Indexes out of range in the side information or scale factors, and CRC
// damage in a real stream: each is one damaged frame (silence or decaying tails) and decoding
// goes on; nothing reads outside its tables. Intensity stereo and mixed blocks, which lame does
// not write: sample by sample against libmpg123.

#include "Mp3TestSupport.h"

#include "media/Mp3Decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace {

class BitWriter {
public:
    void Put(uint32_t value, uint32_t bits)
    {
        for (uint32_t i = bits; i-- > 0;) {
            if (m_bit % 8 == 0) {
                m_bytes.push_back(0);
            }
            const uint32_t bit = i < 32 ? (value >> i) & 1 : 0; // wider fields are zero-extended
            m_bytes.back() |= static_cast<uint8_t>(bit << (7 - m_bit % 8));
            ++m_bit;
        }
    }
    const std::vector<uint8_t>& Bytes() const { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
    uint32_t m_bit = 0;
};

struct Granule {
    uint32_t part23 = 0, bigValues = 0, globalGain = 140, scalefacCompress = 0;
    bool windowSwitching = false;
    uint32_t blockType = 0;
    bool mixed = false;
    uint32_t tables[3] = {1, 1, 1};
    uint32_t subblockGain[3] = {};
    uint32_t region0 = 3, region1 = 3;
};

constexpr size_t kFrameBytes = 417; // MPEG-1, 44.1 kHz, 128 kbit/s, no padding

// An MPEG-1 stereo frame with the given mode byte (mode and mode extension), the same side
// information for both granules, and `mainData` at the start of its main data.
std::vector<uint8_t> MakeFrame(uint8_t modeByte, const Granule (&channels)[2], const std::vector<uint8_t>& mainData)
{
    BitWriter side;
    side.Put(0, 9); // main_data_begin
    side.Put(0, 3);
    side.Put(0, 8); // scfsi
    for (int gr = 0; gr < 2; ++gr) {
        for (const Granule& g : channels) {
            side.Put(g.part23, 12);
            side.Put(g.bigValues, 9);
            side.Put(g.globalGain, 8);
            side.Put(g.scalefacCompress, 4);
            side.Put(g.windowSwitching, 1);
            if (g.windowSwitching) {
                side.Put(g.blockType, 2);
                side.Put(g.mixed, 1);
                side.Put(g.tables[0], 5);
                side.Put(g.tables[1], 5);
                for (uint32_t gain : g.subblockGain) {
                    side.Put(gain, 3);
                }
            } else {
                for (uint32_t table : g.tables) {
                    side.Put(table, 5);
                }
                side.Put(g.region0, 4);
                side.Put(g.region1, 3);
            }
            side.Put(0, 3); // preflag, scalefac_scale, count1table_select
        }
    }
    std::vector<uint8_t> frame = {0xFF, 0xFB, 0x90, modeByte};
    frame.insert(frame.end(), side.Bytes().begin(), side.Bytes().end());
    frame.insert(frame.end(), mainData.begin(), mainData.end());
    frame.resize(kFrameBytes, 0);
    return frame;
}

constexpr size_t kLowRateFrameBytes = 208; // MPEG-2, 22.05 kHz, 64 kbit/s, no padding

// An MPEG-2 stereo frame (one granule): 9-bit scalefac_compress, no scfsi or preflag.
std::vector<uint8_t> MakeLowRateFrame(uint8_t modeByte, const Granule (&channels)[2], const std::vector<uint8_t>& mainData)
{
    BitWriter side;
    side.Put(0, 8); // main_data_begin
    side.Put(0, 2);
    for (const Granule& g : channels) {
        side.Put(g.part23, 12);
        side.Put(g.bigValues, 9);
        side.Put(g.globalGain, 8);
        side.Put(g.scalefacCompress, 9);
        side.Put(0, 1); // no window switching
        for (uint32_t table : g.tables) {
            side.Put(table, 5);
        }
        side.Put(g.region0, 4);
        side.Put(g.region1, 3);
        side.Put(0, 2); // scalefac_scale, count1table_select
    }
    std::vector<uint8_t> frame = {0xFF, 0xF3, 0x80, modeByte};
    frame.insert(frame.end(), side.Bytes().begin(), side.Bytes().end());
    frame.insert(frame.end(), mainData.begin(), mainData.end());
    frame.resize(kLowRateFrameBytes, 0);
    return frame;
}

// Ours against libmpg123 on six copies of `frame`: every frame decodes, and sample by sample ours
// stay within 1 of the reference truncated toward zero (the frames are sparse and quiet, so an
// SNR would measure rounding).
void ExpectReferenceSamples(const std::vector<uint8_t>& frame)
{
    std::vector<uint8_t> stream;
    for (int i = 0; i < 6; ++i) {
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    const mp3test::Pcm reference = mp3test::DecodeWithMpg123(stream);
    const mp3test::OurDecode ours = mp3test::DecodeWithHandle(stream, {stream.size()});
    ASSERT_EQ(ours.samples.size(), reference.samples.size());
    EXPECT_TRUE(std::all_of(ours.statuses.begin(), ours.statuses.end(), [](uint32_t s) { return s == kMp3Ok; }));
    double largestDifference = 0.0;
    for (size_t i = 0; i < ours.samples.size(); ++i) {
        largestDifference = std::max(largestDifference,
                                     static_cast<double>(std::abs(ours.samples[i] - std::trunc(reference.samples[i]))));
    }
    EXPECT_LE(largestDifference, 1.0);
    EXPECT_GT(*std::max_element(ours.samples.begin(), ours.samples.end()), 1000);
}

std::vector<uint8_t> RandomBytes(size_t count, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(count);
    std::generate(bytes.begin(), bytes.end(), [&] { return static_cast<uint8_t>(random()); });
    return bytes;
}

TEST(Mp3HostileFrames, EveryIndexFromTheStreamIsBounded)
{
    constexpr uint8_t kStereo = 0x00;
    constexpr uint8_t kIntensity = 0x50; // joint stereo, intensity on, mid/side off
    constexpr uint8_t kBoth = 0x70;
    const std::vector<uint8_t> noise = RandomBytes(400, 5);

    struct Case {
        const char* name;
        uint8_t mode;
        Granule left, right;
        std::vector<uint8_t> mainData;
        uint32_t expected; // status of the first frame; 0xFFFFFFFF: any that delivers PCM
    };
    Granule table4;
    table4.part23 = 300, table4.bigValues = 20, table4.tables[0] = 4;
    Granule table14 = table4;
    table14.tables[0] = 14;
    Granule table14Unused = table4;
    table14Unused.tables[0] = 1, table14Unused.tables[2] = 14; // region 2 holds no values: harmless
    table14Unused.bigValues = 10;
    Granule bigValues;
    bigValues.part23 = 300, bigValues.bigValues = 400;
    Granule regions;
    regions.region0 = 15, regions.region1 = 7;
    Granule longPart;
    longPart.part23 = 4095, longPart.bigValues = 100;
    Granule switchedNormal;
    switchedNormal.windowSwitching = true, switchedNormal.part23 = 200, switchedNormal.bigValues = 50;
    Granule shortMixed;
    shortMixed.windowSwitching = true, shortMixed.blockType = 2, shortMixed.mixed = true;
    shortMixed.part23 = 1400, shortMixed.bigValues = 288, shortMixed.scalefacCompress = 15;
    shortMixed.tables[0] = 24, shortMixed.tables[1] = 31, shortMixed.subblockGain[0] = 7;
    Granule shortPure = shortMixed;
    shortPure.mixed = false, shortPure.globalGain = 255;
    Granule loud;
    loud.part23 = 1500, loud.bigValues = 288, loud.globalGain = 255, loud.tables[0] = 24, loud.tables[1] = 31,
    loud.tables[2] = 23;
    Granule intensityRight;
    intensityRight.part23 = 64, intensityRight.scalefacCompress = 14; // slen 4 and 2: 64 bits of positions
    Granule silentLeft;
    silentLeft.part23 = 0;

    const std::vector<Case> cases = {
        {"table_select 4 in use", kStereo, table4, Granule{}, noise, kMp3CrcError},
        {"table_select 14 in use", kStereo, Granule{}, table14, noise, kMp3CrcError},
        {"table_select 14 in an empty region", kStereo, table14Unused, Granule{}, noise, kMp3Ok},
        {"big_values above 288", kStereo, bigValues, bigValues, noise, kMp3Ok},
        {"region counts beyond the band table", kStereo, regions, Granule{}, noise, kMp3CrcError},
        {"part2_3_length beyond the main data", kStereo, longPart, Granule{}, noise, kMp3CrcError},
        {"window switching with block type 0", kStereo, switchedNormal, switchedNormal, noise, kMp3Ok},
        {"mixed short blocks, largest tables", kStereo, shortMixed, shortMixed, noise, 0xFFFFFFFF},
        {"short blocks at full gain", kBoth, shortPure, shortPure, noise, 0xFFFFFFFF},
        {"long blocks at full gain", kBoth, loud, loud, noise, 0xFFFFFFFF},
        {"intensity position 15", kIntensity, silentLeft, intensityRight, std::vector<uint8_t>(8, 0xFF), kMp3CrcError},
        {"intensity positions 0 and 3", kIntensity, silentLeft, intensityRight, std::vector<uint8_t>(8, 0x33), kMp3Ok},
        {"intensity position 7 (none)", kIntensity, silentLeft, intensityRight, std::vector<uint8_t>(8, 0x77), kMp3Ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Granule channels[2] = {c.left, c.right};
        const std::vector<uint8_t> frame = MakeFrame(c.mode, channels, c.mainData);
        std::vector<uint8_t> stream;
        for (int i = 0; i < 4; ++i) {
            stream.insert(stream.end(), frame.begin(), frame.end());
        }
        const mp3test::OurDecode ours = mp3test::DecodeWithHandle(stream, {stream.size()});
        ASSERT_EQ(ours.statuses.size(), 4u);
        if (c.expected != 0xFFFFFFFF) {
            EXPECT_EQ(ours.statuses[0], c.expected);
        }
        for (uint32_t status : ours.statuses) {
            EXPECT_TRUE(Mp3StatusDeliversPcm(status)) << std::hex << status;
        }
        EXPECT_EQ(ours.samples.size(), 4u * 1152 * 2);
        EXPECT_TRUE(std::none_of(ours.samples.begin(), ours.samples.end(), [](int16_t s) { return s == -32768; }));
    }
}

TEST(Mp3HostileFrames, CrcDamageGivesOneFrameOfTailsThenRecovery)
{
    const std::vector<uint8_t> mp3 = mp3test::EncodeWithLame({44100, 2, "j", "-b 128", true, 2.0});
    const mp3test::Pcm reference = mp3test::DecodeWithMpg123(mp3);
    const std::vector<size_t> frames = mp3test::FrameOffsets(mp3);
    constexpr size_t kDamaged = 20;
    constexpr size_t kFrameSamples = 1152 * 2;
    std::vector<uint8_t> damaged = mp3;
    damaged[frames[kDamaged] + 6 + 3] ^= 0x10; // a bit of the side information, behind header and CRC word

    const mp3test::OurDecode ours = mp3test::DecodeWithHandle(damaged, {frames[1] - frames[0]});
    ASSERT_EQ(ours.statuses.size(), frames.size());
    EXPECT_EQ(ours.statuses[kDamaged - 1], kMp3Ok);
    EXPECT_EQ(ours.statuses[kDamaged], kMp3CrcError);
    EXPECT_EQ(ours.samples.size(), reference.samples.size());
    // The damaged frame holds only the previous frame's tails: its last samples are silent.
    const auto frameEnd = ours.samples.begin() + static_cast<long>((kDamaged + 1) * kFrameSamples);
    EXPECT_TRUE(std::all_of(frameEnd - 64, frameEnd, [](int16_t s) { return s >= -1 && s <= 1; }));
    // Once the reservoir has refilled, decoding is the reference's again.
    for (size_t i = kDamaged + 3; i < ours.statuses.size(); ++i) {
        EXPECT_EQ(ours.statuses[i], kMp3Ok) << "frame " << i;
    }
    const std::vector<int16_t> after(frameEnd + 3 * kFrameSamples, ours.samples.end());
    const std::vector<float> referenceAfter(reference.samples.begin() + (frameEnd - ours.samples.begin()) + 3 * kFrameSamples,
                                            reference.samples.end());
    EXPECT_GT(mp3test::SnrDb(after, referenceAfter), 80.0);
}

// Intensity stereo, which lame does not write: hand-made frames with legal positions, decoded by
// libmpg123 and by us.
TEST(Mp3CraftedFrames, IntensityStereoMatchesTheReference)
{
    // Left: 16 pairs (1, 1) of table 1, code 000 and two plus signs each: 80 zero bits.
    Granule left;
    left.part23 = 80, left.bigValues = 16, left.globalGain = 190, left.region0 = 15, left.region1 = 7 - 7;
    struct Case {
        const char* name;
        uint8_t mode;
        uint32_t position; // intensity position of every band
        uint32_t rightPairs; // (1, 1) pairs coded in the right channel below the intensity bound
    };
    const Case cases[] = {
        {"intensity from band 0", 0x50, 3, 0},
        {"intensity above coded right lines", 0x50, 1, 4},
        {"intensity and mid/side", 0x70, 5, 4},
        {"position 7 falls back to mid/side", 0x70, 7, 4},
        {"position 0: all in the left channel", 0x50, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Granule right;
        right.scalefacCompress = 14; // 4 bits for bands 0-10, 2 bits for bands 11-20
        right.globalGain = 190;
        right.bigValues = c.rightPairs;
        right.part23 = 64 + 5 * c.rightPairs;
        right.region0 = 15, right.region1 = 0;
        BitWriter main;
        for (int gr = 0; gr < 2; ++gr) {
            main.Put(0, 80);
            for (int sfb = 0; sfb < 11; ++sfb) {
                main.Put(c.position, 4);
            }
            for (int sfb = 11; sfb < 21; ++sfb) {
                main.Put(std::min<uint32_t>(c.position, 3), 2);
            }
            main.Put(0, 5 * c.rightPairs);
        }
        const Granule channels[2] = {left, right};
        ExpectReferenceSamples(MakeFrame(c.mode, channels, main.Bytes()));
    }
}

TEST(Mp3CraftedFrames, ShortBlockIntensityStereoMatchesTheReference)
{
    // Short blocks in both channels: the left codes 16 pairs (1, 1), 80 bits; the right only its
    // scale factors (4 bits for bands 0-5, 2 bits for bands 6-11, three windows each).
    Granule left;
    left.windowSwitching = true, left.blockType = 2, left.part23 = 80, left.bigValues = 16, left.globalGain = 190;
    for (uint32_t position : {2u, 6u}) {
        SCOPED_TRACE(position);
        Granule right;
        right.windowSwitching = true, right.blockType = 2, right.scalefacCompress = 14, right.globalGain = 190;
        right.part23 = 18 * 4 + 18 * 2;
        BitWriter main;
        for (int gr = 0; gr < 2; ++gr) {
            main.Put(0, 80);
            for (int value = 0; value < 18; ++value) {
                main.Put(position, 4);
            }
            for (int value = 0; value < 18; ++value) {
                main.Put(std::min(position, 3u), 2);
            }
        }
        const Granule channels[2] = {left, right};
        ExpectReferenceSamples(MakeFrame(0x50, channels, main.Bytes()));
    }
}

TEST(Mp3CraftedFrames, MixedBlocksMatchTheReference)
{
    // 40 pairs (1, 1) run from the long part of a mixed block into its short part; the right
    // channel holds a pure short block with 10 pairs and subblock gains.
    Granule left;
    left.windowSwitching = true, left.blockType = 2, left.mixed = true, left.part23 = 200, left.bigValues = 40;
    left.globalGain = 185;
    Granule right;
    right.windowSwitching = true, right.blockType = 2, right.part23 = 50, right.bigValues = 10, right.globalGain = 190;
    right.subblockGain[1] = 2, right.subblockGain[2] = 1;
    BitWriter main;
    main.Put(0, 250);
    main.Put(0, 250);
    const Granule channels[2] = {left, right};
    ExpectReferenceSamples(MakeFrame(0x00, channels, main.Bytes()));
}

TEST(Mp3CraftedFrames, LowRateIntensityStereoMatchesTheReference)
{
    Granule left;
    left.part23 = 80, left.bigValues = 16, left.globalGain = 190, left.region0 = 15, left.region1 = 0;
    struct Case {
        const char* name;
        uint8_t mode;
        uint32_t intensityScale;
        uint32_t position; // 3 bits per band; 7 marks a band without intensity
        uint32_t rightPairs;
    };
    const Case cases[] = {
        {"odd position", 0x50, 0, 3, 0},
        {"even position, other scale", 0x50, 1, 4, 0},
        {"above coded right lines, with mid/side", 0x70, 0, 5, 4},
        {"position 7 falls back to mid/side", 0x70, 1, 7, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Granule right;
        right.scalefacCompress = 2 * (3 * 36 + 3 * 6 + 3) + c.intensityScale; // three 3-bit partitions
        right.globalGain = 190;
        right.bigValues = c.rightPairs;
        right.part23 = 63 + 5 * c.rightPairs;
        right.region0 = 15, right.region1 = 0;
        BitWriter main;
        main.Put(0, 80);
        for (int sfb = 0; sfb < 21; ++sfb) {
            main.Put(c.position, 3);
        }
        main.Put(0, 5 * c.rightPairs);
        const Granule channels[2] = {left, right};
        ExpectReferenceSamples(MakeLowRateFrame(c.mode, channels, main.Bytes()));
    }
}

TEST(Mp3HostileFrames, HandleCallsCheckTheirHandle)
{
    EXPECT_EQ(Mp3DecoderCreate(nullptr), kMp3InvalidParameter);
    Mp3DecoderHandle forged;
    forged.tag = 0x12345678;
    uint8_t byte = 0;
    int16_t pcm[8];
    uint32_t bytes = 0;
    EXPECT_EQ(Mp3DecoderFeed(&forged, &byte, 1), 0u);
    EXPECT_EQ(Mp3DecoderSync(&forged), kMp3InvalidParameter);
    EXPECT_EQ(Mp3DecodeFrame(nullptr, pcm, sizeof(pcm), &bytes), kMp3InvalidParameter);
    Mp3DecoderDestroy(&forged); // not ours: left alone

    Mp3DecoderHandle* handle = nullptr;
    ASSERT_EQ(Mp3DecoderCreate(&handle), kMp3Ok);
    // Decoding without a frame found is refused; a too small destination is reported.
    EXPECT_EQ(Mp3DecodeFrame(handle, pcm, sizeof(pcm), &bytes), kMp3SyncSearch);
    const std::vector<uint8_t> mp3 = mp3test::EncodeWithLame({44100, 2, "j", "-b 128", false, 0.3});
    Mp3DecoderFeed(handle, mp3.data(), static_cast<uint32_t>(std::min<size_t>(mp3.size(), kMp3InputRingBytes)));
    ASSERT_EQ(Mp3DecoderSync(handle), kMp3Ok);
    EXPECT_EQ(Mp3DecodeFrame(handle, pcm, sizeof(pcm), &bytes), kMp3BufferTooSmall);
    // The end-of-input mark turns a search or a wait into the end of the stream.
    Mp3DecoderRestart(handle);
    Mp3DecoderSetEndOfInput(handle);
    EXPECT_EQ(Mp3DecoderSync(handle), kMp3EndOfStream);
    Mp3DecoderDestroy(handle);
}

} // namespace
