// The H.264 reader: emulation prevention, Exp-Golomb codes, SPS fields from hand-made
// parameter sets (sizes, cropping by chroma format, scaling lists, VUI) and avcC records at
// and around their length limits.

#include "support/BitWriter.h"
#include "support/SpsBuilder.h"

#include "media/AvcConfig.h"
#include "media/H264BitReader.h"
#include "media/H264Sps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

// Reads count bytes through ReadBits(8), so the result is the payload with emulation-prevention
// bytes removed, followed by zeros once past the end.
std::vector<uint8_t> readBytes(const std::vector<uint8_t>& payload, size_t count)
{
    H264BitReader reader(payload.data(), static_cast<int>(payload.size()));
    std::vector<uint8_t> out;
    for (size_t i = 0; i < count; ++i) {
        out.push_back(static_cast<uint8_t>(reader.ReadBits(8)));
    }
    return out;
}

// Builds a test SPS from the fields and parses it with a reader over the whole buffer.
bool parse(const TestSpsFields& fields, H264SpsInfo& info)
{
    const std::vector<uint8_t> sps = BuildTestSps(fields);
    H264BitReader reader(sps.data(), static_cast<int>(sps.size()));
    return ParseSps(reader, info);
}

// A record with one SPS of `spsLength` and one PPS of `ppsLength` bytes.
std::vector<uint8_t> avcRecord(uint16_t spsLength, uint16_t ppsLength)
{
    // The record holds a version, profile 0x64, a compatibility byte, level 0x1F, the byte that
    // yields a NAL length size of 4, and an SPS count of 1 with its reserved bits set. Then come a
    // big-endian SPS length and body, a PPS count of 1, and a big-endian PPS length and body. The
    // total size is 11 + spsLength + ppsLength, and body bytes count up from 0x67 and 0x68,
    // wrapping at 256.
    std::vector<uint8_t> record = {1, 0x64, 0x00, 0x1F, 0xFF, 0xE1, static_cast<uint8_t>(spsLength >> 8),
                                   static_cast<uint8_t>(spsLength)};
    for (uint16_t i = 0; i < spsLength; ++i) {
        record.push_back(static_cast<uint8_t>(0x67 + i));
    }
    record.insert(record.end(), {1, static_cast<uint8_t>(ppsLength >> 8), static_cast<uint8_t>(ppsLength)});
    for (uint16_t i = 0; i < ppsLength; ++i) {
        record.push_back(static_cast<uint8_t>(0x68 + i));
    }
    return record;
}

} // namespace

TEST(H264BitReader, RemovesOnlyTheEmulationPreventionByteAfterTwoZeros)
{
    struct Case {
        std::vector<uint8_t> payload;
        std::vector<uint8_t> expected;
    };
    // In 00 00 03 01 the 03 is removed. A 03 after three zeros, or after a single zero, is kept.
    // In 05 00 00 03 00 00 03 both 03 bytes are removed, and the sixth byte read lies past the
    // end.
    const Case cases[] = {
        {{0x00, 0x00, 0x03, 0x01}, {0x00, 0x00, 0x01, 0x00}},
        {{0x00, 0x00, 0x00, 0x03}, {0x00, 0x00, 0x00, 0x03}},
        {{0x00, 0x03, 0x00, 0x00}, {0x00, 0x03, 0x00, 0x00}},
        {{0x05, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03}, {0x05, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {{0xFF}, {0xFF, 0x00, 0x00}}, // past the end every bit reads 0
    };
    for (const Case& c : cases) {
        EXPECT_EQ(readBytes(c.payload, c.expected.size()), c.expected);
    }
}

TEST(H264BitReader, ReadsExpGolombCodesUpToThirtyOneLeadingZeros)
{
    // 0xFFFFFFFE is the largest ue value with 31 leading zeros, since v + 1 = 2^32 − 1 takes 32
    // bits. Under the se mapping (2k − 1 for positive k, −2k otherwise), ±0x7FFFFFFF become code
    // numbers 0xFFFFFFFD and 0xFFFFFFFE, which fit too.
    const std::vector<uint64_t> unsignedValues = {0, 1, 2, 3, 7, 254, 255, 65535, 0x7FFFFFFF, 0xFFFFFFFE};
    const std::vector<int64_t> signedValues = {0, 1, -1, 2, -2, 1000, -1000, 0x7FFFFFFF, -0x7FFFFFFF};
    TestBitWriter writer;
    for (uint64_t value : unsignedValues) {
        writer.UE(value);
    }
    for (int64_t value : signedValues) {
        writer.SE(value);
    }
    const std::vector<uint8_t> bits = writer.Finish();
    H264BitReader reader(bits.data(), static_cast<int>(bits.size()));
    for (uint64_t value : unsignedValues) {
        EXPECT_EQ(reader.ReadUE(), value);
    }
    for (int64_t value : signedValues) {
        EXPECT_EQ(reader.ReadSE(), value);
    }
    EXPECT_FALSE(reader.Failed());
}

TEST(H264BitReader, ThirtyTwoLeadingZerosFailInsteadOfOverflowing)
{
    // The code has 32 leading zeros, one past the limit. ReadUE gives 0 and marks the reader
    // failed rather than wrapping.
    const std::vector<uint8_t> bits = TestBitWriter().Bits(0, 32).Bit(1).Bits(0, 32).Finish();
    H264BitReader reader(bits.data(), static_cast<int>(bits.size()));
    EXPECT_EQ(reader.ReadUE(), 0u);
    EXPECT_TRUE(reader.Failed());

    // An empty buffer fails the same way and also gives 0.
    const std::vector<uint8_t> empty;
    H264BitReader pastTheEnd(empty.data(), 0);
    EXPECT_EQ(pastTheEnd.ReadUE(), 0u);
    EXPECT_TRUE(pastTheEnd.Failed());
}

TEST(H264Sps, SampleAspectRatiosFollowTheStandardTable)
{
    // Indices 0 and 17, and the unlisted 254, give 1:1. Index 255, which takes an explicit ratio,
    // is covered in the VUI test.
    const std::pair<uint32_t, uint32_t> expected[] = {
        {1, 1},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33},  {24, 11}, {20, 11}, {32, 11},
        {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3},   {3, 2},   {2, 1},   {1, 1},
    };
    for (uint32_t idc = 0; idc < std::size(expected); ++idc) {
        EXPECT_EQ(GetSampleAspectRatio(idc), expected[idc]) << "aspect_ratio_idc " << idc;
    }
    EXPECT_EQ(GetSampleAspectRatio(254), std::make_pair(1u, 1u));
}

TEST(H264Sps, SizeAndCroppingFollowTheChromaFormatAndFieldCoding)
{
    struct Case {
        const char* name;
        TestSpsFields fields;
        uint32_t width, height, cropLeft, cropRight, cropTop, cropBottom;
    };
    auto fields = [](int profile, int chroma, bool frameMbsOnly, int widthMbs, int heightUnits, int l, int r, int t,
                     int b) {
        TestSpsFields f;
        f.profile = profile;
        f.chromaFormat = chroma;
        f.frameMbsOnly = frameMbsOnly;
        f.widthInMbs = widthMbs;
        f.heightInMapUnits = heightUnits;
        f.cropping = l + r + t + b > 0;
        f.cropLeft = l, f.cropRight = r, f.cropTop = t, f.cropBottom = b;
        return f;
    };
    // Sizes are macroblocks × 16, with the height doubled for field coding: 34 map units give 34 ×
    // 2 × 16 = 1088. Crop offsets are scaled by chroma subsampling: 4:2:0 by 2 in each direction
    // (4 vertically when interlaced), 4:2:2 by 2 and 1, 4:4:4 and monochrome by 1 (monochrome
    // interlaced by 2 vertically). Width and height stay uncropped. A horizontal crop of 16 + 16
    // that equals the 32-pixel width comes back as 0.
    const Case cases[] = {
        {"1080p 4:2:0", fields(100, 1, true, 120, 68, 0, 0, 0, 4), 1920, 1088, 0, 0, 0, 8},
        {"baseline without chroma fields", fields(66, 1, true, 20, 15, 1, 2, 1, 2), 320, 240, 2, 4, 2, 4},
        {"interlaced 4:2:0", fields(100, 1, false, 120, 34, 0, 0, 0, 2), 1920, 1088, 0, 0, 0, 8},
        {"4:2:2", fields(122, 2, true, 40, 30, 1, 1, 1, 3), 640, 480, 2, 2, 1, 3},
        {"4:4:4", fields(244, 3, true, 40, 30, 1, 3, 1, 3), 640, 480, 1, 3, 1, 3},
        {"monochrome", fields(100, 0, true, 40, 30, 3, 1, 5, 1), 640, 480, 3, 1, 5, 1},
        {"monochrome interlaced", fields(100, 0, false, 40, 15, 0, 0, 1, 1), 640, 480, 0, 0, 2, 2},
        {"crop as wide as the picture", fields(100, 1, true, 2, 2, 8, 8, 0, 1), 32, 32, 0, 0, 0, 2},
        {"largest accepted size", fields(100, 1, true, 4095, 4095, 0, 0, 0, 0), 65520, 65520, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        H264SpsInfo info;
        ASSERT_TRUE(parse(c.fields, info));
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
        EXPECT_EQ(info.crop_left, c.cropLeft);
        EXPECT_EQ(info.crop_right, c.cropRight);
        EXPECT_EQ(info.crop_top, c.cropTop);
        EXPECT_EQ(info.crop_bottom, c.cropBottom);
        // Profile 66 carries no chroma format field, and the test expects 1 for it.
        EXPECT_EQ(info.chroma_format_idc, c.fields.profile == 66 ? 1 : c.fields.chromaFormat);
    }
}

TEST(H264Sps, ScalingListsAreSkippedForEveryChromaFormat)
{
    // Scaling lists are written for every chroma format. Arriving at 80 × 16 = 1280 by 45 × 16 =
    // 720, and at the VUI time scale after them, shows each list was read to its end.
    for (int chroma : {0, 1, 2, 3}) {
        SCOPED_TRACE(chroma);
        TestSpsFields f;
        f.profile = chroma == 3 ? 244 : 100;
        f.chromaFormat = chroma;
        f.scalingMatrix = true;
        f.widthInMbs = 80;
        f.heightInMapUnits = 45;
        f.vui = true;
        f.aspectRatioIdc = 1;
        f.numUnitsInTick = 1;
        f.timeScale = 50;
        H264SpsInfo info;
        ASSERT_TRUE(parse(f, info));
        EXPECT_EQ(info.seq_scaling_matrix_present_flag, 1);
        EXPECT_EQ(info.width, 1280u);
        EXPECT_EQ(info.height, 720u);
        EXPECT_EQ(info.time_scale, 50u);
    }
}

TEST(H264Sps, VuiGivesAspectRatioTimingAndColour)
{
    struct Case {
        int aspectRatioIdc, sarWidth, sarHeight, matrix;
        uint32_t expectedSarWidth, expectedSarHeight;
        uint8_t expectedClass;
    };
    // Index 255 takes the explicit 4:3 from the SPS. Index 17 and −1 give 1:1, while 15, 16 and 2
    // come from the table. cpbCountMinus1 = 2 adds a three-entry HRD after the timing fields,
    // which must be read through for parsing to succeed.
    const Case cases[] = {
        {255, 4, 3, 1, 4, 3, 1},  {17, 0, 0, 5, 1, 1, 0}, {15, 0, 0, 4, 3, 2, 3},
        {16, 0, 0, 7, 2, 1, 2},   {2, 0, 0, 6, 12, 11, 0}, {-1, 0, 0, -1, 1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.aspectRatioIdc);
        TestSpsFields f;
        f.vui = true;
        f.aspectRatioIdc = c.aspectRatioIdc;
        f.sarWidth = c.sarWidth;
        f.sarHeight = c.sarHeight;
        f.matrixCoefficients = c.matrix;
        f.numUnitsInTick = 1001;
        f.timeScale = 60000;
        f.cpbCountMinus1 = 2;
        H264SpsInfo info;
        ASSERT_TRUE(parse(f, info));
        EXPECT_EQ(info.sar_width, c.expectedSarWidth);
        EXPECT_EQ(info.sar_height, c.expectedSarHeight);
        EXPECT_EQ(info.colour_matrix_class, c.expectedClass);
        EXPECT_EQ(info.timing_info_present_flag, 1);
        EXPECT_EQ(info.num_units_in_tick, 1001u);
        EXPECT_EQ(info.time_scale, 60000u);
    }
}

TEST(H264Sps, RefusesScalableProfilesOversizedPicturesAndEndlessHrdLists)
{
    // Each case is just past a limit. A width of 4096 macroblocks exceeds the 4095 accepted above.
    // 2048 map units become 4096 macroblock rows once field coding doubles them. 33 CPB entries
    // exceed the 32 the standard allows.
    TestSpsFields scalable;
    scalable.profile = 83;
    TestSpsFields tooWide;
    tooWide.widthInMbs = 4096;
    TestSpsFields tooHigh;
    tooHigh.frameMbsOnly = false;
    tooHigh.heightInMapUnits = 2048;
    TestSpsFields hrd;
    hrd.vui = true;
    hrd.cpbCountMinus1 = 32;
    for (const TestSpsFields& f : {scalable, tooWide, tooHigh, hrd}) {
        H264SpsInfo info;
        EXPECT_FALSE(parse(f, info));
    }
    // A width code of 2^32 - 2 would overflow the pixel size.
    const std::vector<uint8_t> hostile =
        TestBitWriter().Bits(66, 8).Bits(0, 8).Bits(30, 8).UE(0).UE(0).UE(0).UE(0).UE(1).Bit(0).UE(0xFFFFFFFE).UE(0).Finish();
    H264BitReader reader(hostile.data(), static_cast<int>(hostile.size()));
    H264SpsInfo info;
    EXPECT_FALSE(ParseSps(reader, info));
}

TEST(AvcConfig, ParsesTheFirstParameterSetsAndChecksEveryLength)
{
    const std::vector<uint8_t> record = avcRecord(300, 4);
    AvcConfig config;
    // The returned size is 11 header and count bytes + 300 + 4 = 315. An SPS of 300 bytes needs
    // both length bytes.
    ASSERT_EQ(ParseAvcConfig(config, record.data(), static_cast<uint32_t>(record.size())), 315u);
    EXPECT_EQ(AvcConfigSize(config), 315u);
    EXPECT_EQ(config.AVCProfileIndication, 0x64);
    EXPECT_EQ(config.AVCLevelIndication, 0x1F);
    EXPECT_EQ(config.NalLengthSize(), 4);
    EXPECT_EQ(config.spsLength, 300);
    ASSERT_EQ(config.sps.size(), 300u);
    EXPECT_EQ(config.sps.front(), 0x67);
    ASSERT_EQ(config.pps.size(), 4u);
    EXPECT_EQ(config.pps.front(), 0x68);

    // Every shorter prefix is refused, each read as a buffer of its own exact size.
    for (size_t length = 0; length < record.size(); ++length) {
        // length + 1 keeps the allocation non-empty for length 0, but that case passes nullptr, so
        // a null buffer with zero length must also be refused.
        auto prefix = std::make_unique<uint8_t[]>(length + 1);
        std::copy(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(length), prefix.get());
        AvcConfig partial;
        EXPECT_EQ(ParseAvcConfig(partial, length == 0 ? nullptr : prefix.get(), static_cast<uint32_t>(length)), 0u)
            << length;
    }
}

TEST(AvcConfig, RefusesZeroCountsAndLengths)
{
    struct Case {
        size_t index;
        uint8_t value;
    };
    // With 2-byte bodies there are 6 fixed bytes, the SPS length at 6 and 7 and its body at 8 and
    // 9. That puts the PPS count at 10 and its length at 11 and 12.
    const std::vector<uint8_t> good = avcRecord(2, 2);
    // SPS count (reserved bits kept), PPS count, PPS length.
    for (const Case& c : {Case{5, 0xE0}, Case{10, 0}, Case{12, 0}}) {
        std::vector<uint8_t> record = good;
        record[c.index] = c.value;
        AvcConfig config;
        EXPECT_EQ(ParseAvcConfig(config, record.data(), static_cast<uint32_t>(record.size())), 0u) << c.index;
    }
    // An SPS length of 0 is refused as well.
    const std::vector<uint8_t> noSps = avcRecord(0, 2);
    AvcConfig config;
    EXPECT_EQ(ParseAvcConfig(config, noSps.data(), static_cast<uint32_t>(noSps.size())), 0u);
}
