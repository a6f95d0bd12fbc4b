// Our decoder against libmpg123 on files lame makes: every version, mode, bit-rate kind and CRC,
// fed whole frames, several frames and pieces cut at random byte positions.

#include "Mp3TestSupport.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using mp3test::EncodeOptions;

// Each case names one test instance and holds the lame settings it encodes with; the EncodeOptions
// fields follow in order: sample rate, channels, mode, bit-rate options, CRC, seconds.
struct ReferenceCase {
    const char* name;
    EncodeOptions options;
};

// Each version family has three rates and covers stereo, joint and mono as well as CBR and VBR;
// CRC is on in exactly one case per family.
const ReferenceCase kCases[] = {
    {"Mpeg1JointCbr", {44100, 2, "j", "-b 128", false, 2.0}},
    {"Mpeg1Stereo48kCrc", {48000, 2, "s", "-b 192", true, 2.0}},
    {"Mpeg1Mono32kVbr", {32000, 1, "m", "-V 2", false, 2.0}},
    {"Mpeg1JointVbrHigh", {44100, 2, "j", "-V 0", false, 2.0}},
    {"Mpeg2Joint22k", {22050, 2, "j", "-b 64", false, 2.0}},
    {"Mpeg2Mono24kCrc", {24000, 1, "m", "-b 32", true, 2.0}},
    {"Mpeg2Stereo16kVbr", {16000, 2, "s", "-V 4", false, 2.0}},
    {"Mpeg25Mono8k", {8000, 1, "m", "-b 16", false, 2.0}},
    {"Mpeg25Joint11k", {11025, 2, "j", "-b 32", true, 2.0}},
    {"Mpeg25Stereo12kVbr", {12000, 2, "s", "-V 5", false, 2.0}},
};

class Mp3ReferenceTest : public testing::TestWithParam<ReferenceCase> {};

TEST_P(Mp3ReferenceTest, MatchesMpg123WhateverTheFeedPieces)
{
    const EncodeOptions& options = GetParam().options;
    const std::vector<uint8_t> mp3 = mp3test::EncodeWithLame(options);
    ASSERT_FALSE(mp3.empty()) << "lame failed";
    const mp3test::Pcm reference = mp3test::DecodeWithMpg123(mp3);
    ASSERT_FALSE(reference.samples.empty());

    const std::vector<size_t> frames = mp3test::FrameOffsets(mp3);
    // More than ten frames are required, which also guarantees that frames[1] exists for the
    // one-frame feed.
    ASSERT_GT(frames.size(), 10u);
    // With a fixed seed, the 64 piece sizes are the same on every run; random() % 700 + 1 keeps
    // each one between 1 and 700 bytes, never zero.
    std::mt19937 random(7);
    std::vector<size_t> randomPieces;
    for (int i = 0; i < 64; ++i) {
        randomPieces.push_back(1 + random() % 700);
    }
    // Pieces are cycled, so the one-frame feed lands on frame boundaries only while frames keep
    // the first frame's length; padding bytes and VBR move later pieces off the boundaries.
    const std::vector<std::pair<const char*, std::vector<size_t>>> feeds = {
        {"one frame per message", {frames[1] - frames[0]}},
        {"whole file", {mp3.size()}},
        {"random pieces", randomPieces},
    };
    for (const auto& [feedName, pieces] : feeds) {
        SCOPED_TRACE(feedName);
        // Each feed decodes from a fresh handle.
        const mp3test::OurDecode ours = mp3test::DecodeWithHandle(mp3, pieces);
        EXPECT_EQ(ours.sampleRate, options.sampleRate);
        EXPECT_EQ(ours.channels, options.channels);
        // lame resamples to the input rate, so the reference must also come out at that rate.
        EXPECT_EQ(reference.sampleRate, options.sampleRate);
        // Every frame decodes; the reference holds the same frames.
        EXPECT_EQ(ours.samples.size(), reference.samples.size());
        // 80 dB means the difference's energy is at most a hundred-millionth of the reference's.
        EXPECT_GT(mp3test::SnrDb(ours.samples, reference.samples), 80.0);
    }
}

// Each instance is named after its case.
INSTANTIATE_TEST_SUITE_P(Files, Mp3ReferenceTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ReferenceCase>& info) { return std::string(info.param.name); });

} // namespace
