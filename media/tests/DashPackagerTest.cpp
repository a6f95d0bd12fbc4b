// The DASH packagers: when segments are cut, what they hold, the frame headers, sequence
// numbers and running times, sequence headers old and new, and the sample durations at a
// start, a reset and a timestamp that goes backwards.

#include "support/DashFrames.h"
#include "support/SegmentChecks.h"
#include "support/SpsBuilder.h"

#include "media/AacFrameDuration.h"
#include "media/AudioPackager.h"
#include "media/DashSettings.h"
#include "media/VideoPackager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The two-byte AAC config passed to WriteInitSegment; AacFrameDuration gives 23 ms for it, which
// is the per-frame duration the audio test expects.
const uint8_t kAacLc44100Stereo[] = {0x12, 0x10};

// Builds an avcC record around a test SPS of the given width in macroblocks. The 16-bit SPS length
// is a zero high byte and a low byte of sps.size() + 1, which counts the byte placed before the
// SPS body, so the built SPS must stay under 255 bytes. One four-byte PPS follows. A width of 40
// macroblocks gives the 640 pixels checked in the tkhd below.
std::vector<uint8_t> avcRecord(int widthInMbs)
{
    TestSpsFields fields;
    fields.widthInMbs = widthInMbs;
    const std::vector<uint8_t> sps = BuildTestSps(fields);
    std::vector<uint8_t> record = {1, 0x64, 0x00, 0x28, 0xFF, 0xE1, 0, static_cast<uint8_t>(sps.size() + 1), 0x67};
    record.insert(record.end(), sps.begin(), sps.end());
    record.insert(record.end(), {1, 0, 4, 0x68, 0xEE, 0x3C, 0x80});
    return record;
}

// Splits everything now in the packager's output stream into its framed segments, in order.
std::vector<TestDashFrame> framesOf(const std::shared_ptr<CRandomAccessStream>& stream)
{
    return SplitDashFrames(stream->GetData(), stream->GetSize());
}

// Expects exactly one frame of the given type and returns its media segment checked box by box. On
// anything else it records a failure and returns an empty segment, so the test goes on and fails
// at its later expectations.
TestMediaSegment onlyMediaSegment(const std::shared_ptr<CRandomAccessStream>& stream, uint8_t type)
{
    const std::vector<TestDashFrame> frames = framesOf(stream);
    if (frames.size() != 1 || frames[0].type != type) {
        ADD_FAILURE() << "expected one frame of type " << int{type};
        return {};
    }
    return CheckMediaSegment(frames[0].segment.data(), frames[0].segment.size());
}

// Feeds "K P P K ..." with one sample every `step` ms from `start`; gives the calls that
// wrote a segment, by sample index.
std::vector<size_t> feed(IVideoPackager& packager, const std::string& pattern, uint32_t start, uint32_t step)
{
    std::vector<size_t> wrote;
    for (size_t i = 0; i < pattern.size(); ++i) {
        // Sample i is 10 + i bytes, each holding i, so a payload or entry size names its sample:
        // entries of 10, 11 and 12 bytes are samples 0, 1 and 2.
        const std::vector<uint8_t> nal(10 + i, static_cast<uint8_t>(i));
        if (packager.AddSample(pattern[i] == 'K', kAvcNalUnits, start + static_cast<uint32_t>(i) * step, nal.data(),
                               static_cast<uint32_t>(nal.size()))) {
            wrote.push_back(i);
        }
    }
    return wrote;
}

// Restores a fragment size of one group and an audio buffer of 20 samples when it leaves scope,
// even when an assertion returns early. The other tests depend on these values.
class DashSettingsGuard {
public:
    ~DashSettingsGuard()
    {
        SetDashFragmentSize(1);
        SetAudioSampleBufferCount(20);
    }
};

} // namespace

TEST(DashVideoPackager, CutsASegmentWhenTheKeyFrameOfTheNextGroupArrives)
{
    auto packager = CreateDashVideoPackager("cam", nullptr, true);
    packager->SetMinFrameDuration(40);
    auto output = packager->GetOutputStream();

    // Samples arrive at 0, 40, 80 and 120 ms. The key frame at index 3 closes the first group, so
    // that call writes three samples lasting 3 × 40 = 120 ms with 10 + 11 + 12 bytes of payload.
    EXPECT_EQ(feed(*packager, "KPPK", 0, 40), std::vector<size_t>{3});
    TestMediaSegment first = onlyMediaSegment(output, 2);
    EXPECT_EQ(first.sequenceNumber, 1u);
    EXPECT_EQ(first.baseTime, 0u);
    EXPECT_EQ(first.entries.size(), 3u);
    EXPECT_EQ(first.sidxDuration, 120u);
    EXPECT_EQ(first.payload.size(), 10u + 11 + 12);

    // The key frame queued at 120 opens the second segment and the P at 160 joins it. The key at
    // 200 (index 1) closes it, so the base time is the first segment's 120 ms and the first entry
    // is that key frame.
    EXPECT_EQ(feed(*packager, "PK", 160, 40), std::vector<size_t>{1});
    TestMediaSegment second = onlyMediaSegment(output, 2);
    EXPECT_EQ(second.sequenceNumber, 2u);
    EXPECT_EQ(second.baseTime, 120u);
    ASSERT_EQ(second.entries.size(), 2u);
    EXPECT_EQ(second.entries[0].flags, 0x02000000u);
    // The output now holds only this newest segment, and its frame header carries the same running
    // time as the base time.
    EXPECT_EQ(framesOf(output)[0].time, 120u);
}

TEST(DashVideoPackager, GroupsPerSegmentComeFromTheSettingOrTheOverride)
{
    DashSettingsGuard guard;
    SetDashFragmentSize(2);
    auto packager = CreateDashVideoPackager("cam", nullptr, true);
    // With two groups per segment, the groups KP and KP are closed by the third key frame (index
    // 4), giving four entries. The group at 160 and 200 stays queued.
    EXPECT_EQ(feed(*packager, "KPKPKP", 0, 40), std::vector<size_t>{4});
    EXPECT_EQ(onlyMediaSegment(packager->GetOutputStream(), 2).entries.size(), 4u);

    packager->SetFragmentSize(0); // counts as one group
    // The key at 240 closes the group still queued from 160 and 200, and the key at 320 closes the
    // group at 240 and 280, so indexes 0 and 2 each write.
    EXPECT_EQ(feed(*packager, "KPK", 240, 40), (std::vector<size_t>{0, 2}));
}

TEST(DashVideoPackager, DropsSamplesBeforeTheFirstKeyFrame)
{
    auto packager = CreateDashVideoPackager("cam", nullptr, true);
    packager->SetMinFrameDuration(40);
    // The P samples at 0 and 40 are discarded. The group opened by the key at 80 is closed by the
    // key at 160.
    EXPECT_EQ(feed(*packager, "PPKPK", 0, 40), std::vector<size_t>{4});
    const TestMediaSegment segment = onlyMediaSegment(packager->GetOutputStream(), 2);
    ASSERT_EQ(segment.entries.size(), 2u);
    EXPECT_EQ(segment.entries[0].size, 12u); // the key frame at index 2
}

TEST(DashVideoPackager, FrameHeaderOfAMediaSegment)
{
    // The name is an 8-byte std::string with an embedded NUL and trailing bytes; the expected
    // header below shows how much of it is written.
    auto packager = CreateDashVideoPackager(std::string("cam\0junk", 8), nullptr, true);
    packager->SetMinFrameDuration(40);
    // This writes 100 samples followed by a key at 4000 ms. That last call writes the first group
    // and leaves the single key at 4000 queued.
    feed(*packager, "K" + std::string(99, 'P') + "K", 0, 40);
    // The key at 4040 closes that group, so the segment checked next starts at 100 × 40 = 4000 ms
    // and opens with frame type 2, like every media segment here.
    ASSERT_TRUE(feed(*packager, "K", 4040, 40) == std::vector<size_t>{0});
    const auto output = packager->GetOutputStream();
    const std::vector<uint8_t> expected = {0x02, 0x00, 0x00, 0x0F, 0xA0, 0x00, 0x00, 0x00, 0x03, 0x63, 0x61, 0x6D};
    ASSERT_GE(output->GetSize(), expected.size());
    EXPECT_EQ(std::vector<uint8_t>(output->GetData(), output->GetData() + expected.size()), expected);
}

TEST(DashVideoPackager, SequenceHeadersWriteInitSegments)
{
    const std::vector<uint8_t> small = avcRecord(20);
    const std::vector<uint8_t> large = avcRecord(40);
    // Created with false, the packager accepts sequence headers before Start but writes no
    // samples.
    auto packager = CreateDashVideoPackager("cam", nullptr, false);
    auto output = packager->GetOutputStream();
    auto add = [&](const std::vector<uint8_t>& record) {
        return packager->AddSample(true, kAvcSequenceHeader, 0, record.data(), static_cast<uint32_t>(record.size()));
    };

    // Not started: every accepted record, equal or not, and no samples.
    EXPECT_TRUE(add(small));
    EXPECT_TRUE(add(small));
    EXPECT_FALSE(feed(*packager, "KPK", 0, 40).size());
    const std::vector<uint8_t> broken(small.begin(), small.end() - 1);
    // A record one byte short is refused even before Start.
    EXPECT_FALSE(add(broken));

    packager->Start();
    // After Start, a record equal to the stored one is refused. A different one writes an init
    // segment, and the test expects that init segment alone in the output, as frame type 1 at time
    // 0.
    EXPECT_FALSE(add(small));
    EXPECT_TRUE(add(large));
    std::vector<TestDashFrame> frames = framesOf(output);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, 1);
    EXPECT_EQ(frames[0].time, 0u);
    const Mp4TestTree tree = WalkMp4Boxes(frames[0].segment.data(), frames[0].segment.size());
    ASSERT_TRUE(tree.errors.empty());
    // The tkhd width is 16.16 fixed point: 40 macroblocks × 16 = 640 pixels, shifted left by 16.
    EXPECT_EQ(TestReadUInt32BE(frames[0].segment.data() + tree.Find("moov/trak/tkhd")->PayloadOffset() + 76),
              640u << 16);
}

TEST(DashVideoPackager, AChangedSequenceHeaderFirstFlushesTheQueuedSamples)
{
    const std::vector<uint8_t> first = avcRecord(20);
    const std::vector<uint8_t> second = avcRecord(40);
    auto packager = CreateDashVideoPackager("cam", nullptr, true);
    packager->SetMinFrameDuration(40);
    ASSERT_TRUE(packager->AddSample(true, kAvcSequenceHeader, 0, first.data(), static_cast<uint32_t>(first.size())));
    // The samples at 0, 40 and 80 stay queued because no key frame has closed their group.
    feed(*packager, "KPP", 0, 40);
    // A different record at 120 makes this one call write the queued group as a media segment,
    // followed by the new init segment.
    ASSERT_TRUE(packager->AddSample(true, kAvcSequenceHeader, 120, second.data(),
                                    static_cast<uint32_t>(second.size())));

    const std::vector<TestDashFrame> frames = framesOf(packager->GetOutputStream());
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].type, 2);
    const TestMediaSegment flushed = CheckMediaSegment(frames[0].segment.data(), frames[0].segment.size());
    EXPECT_EQ(flushed.entries.size(), 3u);
    EXPECT_EQ(flushed.sequenceNumber, 1u);
    EXPECT_EQ(frames[1].type, 1);
    // The init segment consists of two top-level boxes.
    EXPECT_EQ(WalkMp4Boxes(frames[1].segment.data(), frames[1].segment.size()).boxes.size(), 2u);

    // The next segment waits for a key frame under the new record and carries on the time.
    EXPECT_EQ(feed(*packager, "PKPK", 160, 40), std::vector<size_t>{3});
    // The P at 160 is dropped, as are samples before a first key. The key at 200 and the P at 240
    // form the group closed at 280. The base time 120 is the flushed segment's 3 × 40, not the 200
    // ms timestamp.
    const TestMediaSegment next = onlyMediaSegment(packager->GetOutputStream(), 2);
    EXPECT_EQ(next.sequenceNumber, 2u);
    EXPECT_EQ(next.baseTime, 120u);
    EXPECT_EQ(next.entries.size(), 2u);
}

TEST(DashVideoPackager, ZeroDurationSegmentsAdvanceNothing)
{
    auto packager = CreateDashVideoPackager("cam", nullptr, true);
    // All four samples share timestamp 500, so every gap is zero. No call reports a write, yet the
    // output holds a segment with a sidx duration of 0.
    EXPECT_TRUE(feed(*packager, "KPPK", 500, 0).empty());
    const TestMediaSegment segment = onlyMediaSegment(packager->GetOutputStream(), 2);
    EXPECT_EQ(segment.sequenceNumber, 1u);
    EXPECT_EQ(segment.sidxDuration, 0u);
    // The key frame queued at 500 measures no gap either.
    EXPECT_TRUE(feed(*packager, "K", 540, 0).empty());
    // The sequence number is still 1, so the zero-duration segment did not use up a number.
    EXPECT_EQ(onlyMediaSegment(packager->GetOutputStream(), 2).sequenceNumber, 1u);
}

TEST(DashVideoPackager, FirstSampleAndBackwardTimestampsGetTheMinimumDuration)
{
    auto packager = CreateDashVideoPackager("cam", nullptr, true);
    packager->SetMinFrameDuration(33);
    // Joining a stream an hour in: the first duration is not measured from 0.
    const uint32_t start = 3600000;
    // Each duration is the gap from the previous timestamp. The first sample has no previous one
    // and gets 33. Then come 40 and 40. The step from 80 back to 20 goes backwards and gets 33.
    // The step from 20 to 60 gives 40. The key at +100 only closes the group.
    const std::vector<uint32_t> timestamps = {start, start + 40, start + 80, start + 20, start + 60, start + 100};
    const char kinds[] = "KPPPPK";
    bool wrote = false;
    for (size_t i = 0; i < timestamps.size(); ++i) {
        const uint8_t nal[] = {0x65, static_cast<uint8_t>(i)};
        wrote = packager->AddSample(kinds[i] == 'K', kAvcNalUnits, timestamps[i], nal, sizeof nal);
    }
    ASSERT_TRUE(wrote);
    const TestMediaSegment segment = onlyMediaSegment(packager->GetOutputStream(), 2);
    std::vector<uint32_t> durations;
    for (const TestTrunEntry& entry : segment.entries) {
        durations.push_back(entry.duration);
    }
    EXPECT_EQ(durations, (std::vector<uint32_t>{33, 40, 40, 33, 40}));

    // Reset empties the output and stops the packager. After Start, the sequence number, running
    // time and previous timestamp begin again, so the first sample gets the 33 ms minimum that was
    // set before the reset.
    packager->Reset();
    EXPECT_EQ(packager->GetOutputStream()->GetSize(), 0u);
    EXPECT_FALSE(packager->IsStarted());
    packager->Start();
    EXPECT_EQ(feed(*packager, "KPK", start + 200, 40), std::vector<size_t>{2});
    const TestMediaSegment afterReset = onlyMediaSegment(packager->GetOutputStream(), 2);
    EXPECT_EQ(afterReset.sequenceNumber, 1u);
    EXPECT_EQ(afterReset.baseTime, 0u);
    EXPECT_EQ(afterReset.entries[0].duration, 33u);
}

TEST(DashVideoPackager, AGroupThatNeverEndsIsDroppedInsteadOfGrowingWithoutBound)
{
    auto packager = CreateDashVideoPackager("cam", nullptr, true);
    const std::vector<uint8_t> mebibyte(1024 * 1024, 0x41);
    uint32_t timestamp = 0;
    // Each sample is 1 MiB, 40 ms after the previous one. The 70 P samples after the key push the
    // open group to 71 MiB with no key frame to close it.
    auto add = [&](bool key) {
        timestamp += 40;
        return packager->AddSample(key, kAvcNalUnits, timestamp, mebibyte.data(), static_cast<uint32_t>(mebibyte.size()));
    };
    add(true);
    for (int i = 0; i < 70; ++i) {
        EXPECT_FALSE(add(false));
    }
    // The 64 MiB queue was dropped: the next key frame opens a group with nothing before it.
    EXPECT_FALSE(add(true));
    // The first key after the drop finds nothing to write. The next key writes its group of two
    // samples.
    EXPECT_FALSE(add(false));
    EXPECT_TRUE(add(true));
    EXPECT_EQ(onlyMediaSegment(packager->GetOutputStream(), 2).entries.size(), 2u);
}

TEST(DashAudioPackager, WritesASegmentOfTwentySamplesWithUndoubledDurations)
{
    // The init segment can be written before Start. It is framed as type 0, the same type this
    // packager uses for its media segments.
    auto packager = CreateDashAudioPackager("mic", nullptr, false);
    auto output = packager->GetOutputStream();
    EXPECT_TRUE(packager->WriteInitSegment(0, 0, 16, kAacLc44100Stereo, sizeof kAacLc44100Stereo));
    std::vector<TestDashFrame> frames = framesOf(output);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, 0);
    EXPECT_EQ(frames[0].name, "mic");
    EXPECT_EQ(WalkMp4Boxes(frames[0].segment.data(), frames[0].segment.size()).boxes.size(), 2u);

    const uint8_t unit[] = {0x21, 0x10, 0x05};
    EXPECT_FALSE(packager->AddSampleBytes(unit, sizeof unit, 0)); // not started: not queued
    packager->Start();
    for (uint32_t i = 0; i < 19; ++i) {
        // Timestamps step by 23 ms with one extra millisecond at every third sample (1000, 1023,
        // 1047, 1069, …), so gaps of 23, 24 and 22 ms appear below.
        EXPECT_FALSE(packager->AddSampleBytes(unit, sizeof unit, 1000 + i * 23 + (i % 3 == 2 ? 1 : 0)));
    }
    // The twentieth sample fills the default buffer of 20 and writes the segment. Its timestamp is
    // 1000 + 19 × 23 = 1437.
    EXPECT_TRUE(packager->AddSampleBytes(unit, sizeof unit, 1000 + 19 * 23));
    frames = framesOf(output);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, 0);
    EXPECT_EQ(frames[0].time, 0u);
    const TestMediaSegment segment = CheckMediaSegment(frames[0].segment.data(), frames[0].segment.size());
    ASSERT_EQ(segment.entries.size(), 20u);
    EXPECT_EQ(segment.entries[0].duration, 23u); // one AAC frame at 44100 Hz
    EXPECT_EQ(segment.entries[1].duration, 23u);
    EXPECT_EQ(segment.entries[2].duration, 24u);
    EXPECT_EQ(segment.entries[3].duration, 22u);
    // The durations add up to 23 for the first sample plus 1437 − 1000 = 437 for the gaps, which
    // is 460 = 20 × 23.
    EXPECT_EQ(segment.sidxDuration, 20u * 23);
    EXPECT_EQ(segment.trunSize, 180u);

    // The next one starts at the running time; a backward step gets one frame's duration.
    auto sample = std::make_shared<CRandomAccessStream>();
    sample->PutBytes(unit, sizeof unit);
    packager->SetFragmentSize(2);
    // 1460 comes 23 ms after the last sample. 900 is earlier, so that sample falls back to one
    // frame of 23 ms, and the segment starts at 460, the first segment's total.
    EXPECT_FALSE(packager->AddSample(sample, 1000 + 20 * 23));
    EXPECT_TRUE(packager->AddSample(sample, 900));
    const TestMediaSegment second = onlyMediaSegment(output, 0);
    EXPECT_EQ(second.sequenceNumber, 2u);
    EXPECT_EQ(second.baseTime, 460u);
    ASSERT_EQ(second.entries.size(), 2u);
    EXPECT_EQ(second.entries[1].duration, 23u);
    // Once the segment is written, the packager holds no reference to the sample stream.
    EXPECT_EQ(sample.use_count(), 1);

    const uint32_t before = output->GetSize();
    // Unlike the video Reset, this one leaves the output stream as it was and only stops the
    // packager.
    packager->Reset();
    EXPECT_EQ(output->GetSize(), before);
    EXPECT_FALSE(packager->IsStarted());
}

TEST(DashAudioPackager, SamplesPerSegmentComeFromTheSetting)
{
    DashSettingsGuard guard;
    SetAudioSampleBufferCount(3);
    // No init segment is written here, so the frame duration comes from the default rate.
    auto packager = CreateDashAudioPackager("mic", nullptr, true);
    const uint8_t unit[] = {1};
    std::vector<bool> wrote;
    // Samples are 21 ms apart with three per segment, so the third and sixth calls write.
    for (uint32_t i = 0; i < 6; ++i) {
        wrote.push_back(packager->AddSampleBytes(unit, 1, i * 21));
    }
    EXPECT_EQ(wrote, (std::vector<bool>{false, false, true, false, false, true}));
    // The first sample lasts one frame of the 44100 Hz default, then the gaps.
    EXPECT_EQ(onlyMediaSegment(packager->GetOutputStream(), 0).baseTime, 23u + 21 + 21);
}

TEST(AacFrameDuration, FollowsTheRateAndFrameLengthOfTheConfig)
{
    struct Case {
        std::vector<uint8_t> config;
        uint32_t expected;
    };
    // Expected values are frames of 1024 samples (960 where noted) in milliseconds rounded to the
    // nearest whole number. For example, 1024 at 48000 Hz is 21.3 → 21, at 16000 Hz it is 64, and
    // the SBR case is 42.7 → 43. Unusable, short and empty configs give 0.
    const Case cases[] = {
        {{0x12, 0x10}, 23},                   // AAC LC, 44100 Hz
        {{0x11, 0x90}, 21},                   // 48000 Hz
        {{0x12, 0x14}, 22},                   // 960-sample frames
        {{0x2B, 0x11, 0x88}, 43},             // explicit SBR over a 24000 Hz core
        {{0x17, 0x80, 0x1F, 0x40, 0x08}, 64}, // explicit 16000 Hz
        {{0x16, 0x90}, 0},                    // reserved frequency index 13
        {{0x12}, 0},                          // too short
        {{}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AacFrameDuration(c.config.data(), static_cast<uint32_t>(c.config.size())), c.expected)
            << c.expected;
    }
}
