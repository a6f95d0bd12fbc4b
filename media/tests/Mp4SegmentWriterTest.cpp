// The fragmented MP4 writer: the boxes of both initialization segments, the avcC and esds
// contents, and media segments whose sizes, offsets and durations agree.

#include "support/Mp4BoxWalker.h"
#include "support/SegmentChecks.h"
#include "support/SpsBuilder.h"

#include "media/AvcConfig.h"
#include "media/Mp4SegmentWriter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

// MP4 times count seconds from 1904, and this is the offset from that origin to the Unix epoch.
constexpr int64_t kSecondsFrom1904To1970 = 2082844800;

// Builds a config with one SPS and one PPS: the SPS is the 0x67 NAL header byte followed by the
// given payload, the PPS is four fixed bytes, and lengthSizeByte defaults to 0xFF, whose low two
// bits give 4-byte NAL lengths.
AvcConfig configWithSps(const std::vector<uint8_t>& spsPayload, uint8_t lengthSizeByte = 0xFF)
{
    AvcConfig config;
    config.configurationVersion = 1;
    config.AVCProfileIndication = 0x64;
    config.profile_compatibility = 0x00;
    config.AVCLevelIndication = 0x1F;
    config.lengthSizeMinusOneByte = lengthSizeByte;
    // 0xE1 holds a count of one SPS in its low five bits, with the upper three bits set.
    config.numOfSequenceParameterSetsByte = 0xE1;
    config.sps.push_back(0x67);
    config.sps.insert(config.sps.end(), spsPayload.begin(), spsPayload.end());
    config.spsLength = static_cast<uint16_t>(config.sps.size());
    config.numOfPictureParameterSets = 1;
    config.pps = {0x68, 0xEE, 0x3C, 0x80};
    config.ppsLength = 4;
    return config;
}

// Copies everything written to the stream so the box walker can read it.
std::vector<uint8_t> contents(const CRandomAccessStream& stream)
{
    return std::vector<uint8_t>(stream.GetData(), stream.GetData() + stream.GetSize());
}

// An ASSERT here leaves only this helper, so a missing box stops the remaining size checks but not
// the calling test.
void expectSizes(const Mp4TestTree& tree, const std::vector<std::pair<std::string, uint32_t>>& sizes)
{
    for (const auto& [path, size] : sizes) {
        const Mp4TestBox* box = tree.Find(path);
        ASSERT_NE(box, nullptr) << path;
        EXPECT_EQ(box->size, size) << path;
    }
}

// Returns the current time in the MP4 epoch, truncated to 32 bits like a version-0 mvhd time.
uint32_t nowSince1904()
{
    const auto since1970 = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(since1970).count() +
                                 kSecondsFrom1904To1970);
}

// Sample i has 100 + i bytes, all equal to i, and only the first is a keyframe; each timestamp is
// a running sum that includes the sample's own duration, so {40, 40, 40} gives 40, 80 and 120.
PackagerSampleQueue videoQueue(const std::vector<uint32_t>& durations)
{
    PackagerSampleQueue queue;
    uint32_t timestamp = 0;
    for (size_t i = 0; i < durations.size(); ++i) {
        const std::vector<uint8_t> bytes(100 + i, static_cast<uint8_t>(i));
        timestamp += durations[i];
        queue.push_back(MakePackagerSample(PackagerSampleKind::Video, i == 0, bytes.data(),
                                           static_cast<uint32_t>(bytes.size()), timestamp, durations[i]));
    }
    return queue;
}

// The tags and lengths of the descriptors in an esds payload, checking each nests exactly.
std::vector<std::pair<uint8_t, uint32_t>> descriptors(const uint8_t* bytes, size_t length)
{
    std::vector<std::pair<uint8_t, uint32_t>> found;
    size_t position = 0;
    // ends is a stack of the end positions of the open parent descriptors, starting with the whole
    // payload.
    std::vector<size_t> ends = {length};
    while (position < length) {
        // Closes every parent whose end has been reached before the next tag is read.
        while (!ends.empty() && position == ends.back()) {
            ends.pop_back();
        }
        const uint8_t tag = bytes[position++];
        uint32_t size = 0;
        uint8_t byte = 0;
        // Sizes use 7 bits per byte, with the high bit set while more bytes follow: 0x81 0x48
        // gives 128 + 72 = 200.
        do {
            byte = bytes[position++];
            size = (size << 7) | (byte & 0x7F);
        } while ((byte & 0x80) != 0);
        found.emplace_back(tag, size);
        EXPECT_LE(position + size, ends.back()) << "descriptor " << int{tag} << " leaves its parent";
        // Tags 0x03 and 0x04 have 3 and 13 fixed bytes before their child descriptors, so the
        // reader skips those bytes and descends; any other tag is skipped whole.
        if (tag == 0x03) {
            ends.push_back(position + size);
            position += 3;
        } else if (tag == 0x04) {
            ends.push_back(position + size);
            position += 13;
        } else {
            position += size;
        }
    }
    // The last descriptor must end exactly at the payload end.
    EXPECT_EQ(position, length);
    return found;
}

} // namespace

TEST(Mp4SegmentWriter, VideoInitSegmentCarriesTheDisplaySizeAndTheRecord)
{
    TestSpsFields fields; // 1920x1088 with a bottom crop of 8
    fields.cropping = true;
    fields.cropBottom = 4;
    const AvcConfig config = configWithSps(BuildTestSps(fields));
    CRandomAccessStream stream;
    // The codec string spells out the config's profile, compatibility and level in hex: 64, 00 and
    // 1f.
    EXPECT_EQ(WriteVideoInitSegment(config, stream), "avc1.64001f");

    const std::vector<uint8_t> bytes = contents(stream);
    const Mp4TestTree tree = WalkMp4Boxes(bytes.data(), bytes.size());
    ASSERT_TRUE(tree.errors.empty()) << tree.errors.front();
    // The top level holds exactly ftyp and moov, and moov must run to the last byte.
    ASSERT_EQ(tree.boxes.size(), 2u);
    EXPECT_EQ(tree.boxes[1].offset + tree.boxes[1].size, bytes.size());
    expectSizes(tree, {{"ftyp", 24}, {"moov/mvhd", 108}, {"moov/iods", 21}, {"moov/mvex/mehd", 16},
                       {"moov/mvex/trex", 32}, {"moov/mvex/trep", 16}, {"moov/trak/tkhd", 92},
                       {"moov/trak/mdia/mdhd", 32}, {"moov/trak/mdia/hdlr", 33}, {"moov/trak/mdia/minf/vmhd", 20},
                       {"moov/trak/mdia/minf/dinf", 36}, {"moov/trak/mdia/minf/stbl/stts", 16},
                       {"moov/trak/mdia/minf/stbl/stsz", 20}});
    // Bytes 8 to 23 are the major brand, a minor version of 1 and one compatible brand.
    EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 24), std::string("iso5\0\0\0\1iso5dash", 16));

    const uint8_t* tkhd = bytes.data() + tree.Find("moov/trak/tkhd")->PayloadOffset();
    // A version-0 tkhd holds width and height as 16.16 fixed point at payload offsets 76 and 80;
    // they carry the cropped 1080, not the coded 1088.
    EXPECT_EQ(TestReadUInt32BE(tkhd + 76), 1920u << 16);
    EXPECT_EQ(TestReadUInt32BE(tkhd + 80), 1080u << 16);
    const Mp4TestBox* avc1 = tree.Find("moov/trak/mdia/minf/stbl/stsd/avc1");
    ASSERT_NE(avc1, nullptr);
    // The sample entry's width and height are 16-bit values at offsets 24 and 26 of the avc1
    // payload.
    EXPECT_EQ(TestReadUInt16BE(bytes.data() + avc1->PayloadOffset() + 24), 1920);
    EXPECT_EQ(TestReadUInt16BE(bytes.data() + avc1->PayloadOffset() + 26), 1080);

    const Mp4TestBox* avcC = avc1->Find("avcC");
    ASSERT_NE(avcC, nullptr);
    // The expected avcC is version, profile, compatibility, level, the length-size byte and the
    // SPS count byte, then a 16-bit SPS length (high byte 0 because the SPS is under 256 bytes),
    // the SPS, a PPS count of 1, its 16-bit length of 4 and the PPS.
    std::vector<uint8_t> expected = {1, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0, static_cast<uint8_t>(config.sps.size())};
    expected.insert(expected.end(), config.sps.begin(), config.sps.end());
    expected.insert(expected.end(), {1, 0, 4, 0x68, 0xEE, 0x3C, 0x80});
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(avcC->PayloadOffset()),
                                   bytes.begin() + static_cast<std::ptrdiff_t>(avcC->offset + avcC->size)),
              expected);

    // A version-0 mvhd stores its creation time right after the 4-byte version and flags.
    const uint32_t created = TestReadUInt32BE(bytes.data() + tree.Find("moov/mvhd")->PayloadOffset() + 4);
    // The time must fall within the 60 seconds before the check.
    EXPECT_LE(created, nowSince1904());
    EXPECT_GE(created + 60, nowSince1904());
}

TEST(Mp4SegmentWriter, AvcCKeepsTheSourceNalLengthSizeAndLongParameterSets)
{
    struct Case {
        uint8_t lengthSizeByte;
        size_t extraSpsBytes;
    };
    // 0xFC and 0xFD select 1-byte and 2-byte NAL lengths; 400 extra bytes push the SPS past 255
    // bytes, so its 16-bit length needs the high byte.
    for (const Case& c : {Case{0xFC, 0}, Case{0xFD, 0}, Case{0xFF, 400}}) {
        std::vector<uint8_t> sps = BuildTestSps(TestSpsFields{});
        sps.resize(sps.size() + c.extraSpsBytes, 0x5A);
        const AvcConfig config = configWithSps(sps, c.lengthSizeByte);
        CRandomAccessStream stream;
        WriteVideoInitSegment(config, stream);
        const std::vector<uint8_t> bytes = contents(stream);
        const Mp4TestTree tree = WalkMp4Boxes(bytes.data(), bytes.size());
        ASSERT_TRUE(tree.errors.empty());
        const Mp4TestBox* avcC = tree.Find("moov/trak/mdia/minf/stbl/stsd/avc1/avcC");
        ASSERT_NE(avcC, nullptr);
        const uint8_t* payload = bytes.data() + avcC->PayloadOffset();
        EXPECT_EQ(payload[4], c.lengthSizeByte);
        EXPECT_EQ(TestReadUInt16BE(payload + 6), config.sps.size());
        // The size is the 8-byte box header plus 11 fixed bytes: the five leading fields, the SPS
        // count, two SPS length bytes, the PPS count and two PPS length bytes.
        EXPECT_EQ(avcC->size, 8 + 11 + config.sps.size() + config.pps.size());
    }
}

TEST(Mp4SegmentWriter, AudioInitSegmentSizesItsDescriptorsFromTheConfig)
{
    // Lengths 2 and 5 fit a one-byte descriptor size, while 200 needs two size bytes, so the
    // writer must size the enclosing descriptors to match.
    for (uint32_t configLength : {2u, 5u, 200u}) {
        SCOPED_TRACE(configLength);
        std::vector<uint8_t> asc(configLength, 0x11);
        // Only the first byte differs from the rest.
        asc[0] = 0x12;
        CRandomAccessStream stream;
        EXPECT_EQ(WriteAudioInitSegment(stream, 7, 9, 16, asc.data(), configLength), "");
        const std::vector<uint8_t> bytes = contents(stream);
        const Mp4TestTree tree = WalkMp4Boxes(bytes.data(), bytes.size());
        ASSERT_TRUE(tree.errors.empty()) << tree.errors.front();
        expectSizes(tree, {{"ftyp", 24}, {"moov/iods", 21}, {"moov/mvhd", 108}, {"moov/trak/tkhd", 92},
                           {"moov/trak/mdia/hdlr", 45}, {"moov/trak/mdia/minf/smhd", 16},
                           {"moov/trak/mdia/minf/stbl/stco", 16}});
        // In the audio init segment, iods must be moov's first child.
        EXPECT_EQ(tree.Find("moov")->children.front().type, "iods");
        const Mp4TestBox* mp4a = tree.Find("moov/trak/mdia/minf/stbl/stsd/mp4a");
        ASSERT_NE(mp4a, nullptr);
        EXPECT_EQ(TestReadUInt16BE(bytes.data() + mp4a->PayloadOffset() + 16), 2);  // channels
        EXPECT_EQ(TestReadUInt16BE(bytes.data() + mp4a->PayloadOffset() + 18), 16); // sample size
        const Mp4TestBox* esds = mp4a->Find("esds");
        ASSERT_NE(esds, nullptr);
        // Skips the esds version and flags: the read starts 4 bytes into the payload and covers
        // the box size less 12, which is the 8-byte header plus those 4 bytes.
        const auto found = descriptors(bytes.data() + esds->PayloadOffset() + 4, esds->size - 12);
        ASSERT_EQ(found.size(), 4u);
        // The third descriptor found is 0x05, and its size equals the config length.
        EXPECT_EQ(found[2], std::make_pair(uint8_t{0x05}, configLength));
        // With a 2-byte config every size fits in one byte: 0x04 holds 13 fixed bytes plus 2 + 2
        // for the 0x05 descriptor, which is 17, and 0x03 holds 3 fixed bytes, 2 + 17, and a 3-byte
        // final descriptor, which is 25.
        if (configLength == 2) {
            EXPECT_EQ(found[0].second, 25u);
            EXPECT_EQ(found[1].second, 17u);
        }
    }
}

TEST(Mp4SegmentWriter, VideoMediaSegmentRaisesDurationsToTheMinimum)
{
    struct Case {
        uint32_t minDuration;
        uint32_t expectedEach;
    };
    // A minimum below the 40-tick durations leaves them unchanged, while a minimum above raises
    // each one; the returned total is three times the result, 120 or 150.
    for (const Case& c : {Case{33, 40}, Case{50, 50}}) {
        const PackagerSampleQueue queue = videoQueue({40, 40, 40});
        CRandomAccessStream stream;
        EXPECT_EQ(WriteVideoMediaSegment(queue, stream, 7, 4000, c.minDuration), 3 * c.expectedEach);
        const std::vector<uint8_t> bytes = contents(stream);
        const TestMediaSegment segment = CheckMediaSegment(bytes.data(), bytes.size());
        EXPECT_EQ(segment.sequenceNumber, 7u);
        EXPECT_EQ(segment.baseTime, 4000u);
        // The trun box has 8 header bytes, 4 for version and flags, 4 for the sample count and 4
        // for the data offset, plus 12 per sample: 20 + 3 × 12 = 56.
        EXPECT_EQ(segment.trunSize, 56u);
        EXPECT_EQ(segment.dataOffset, 128u);
        EXPECT_EQ(segment.sidxDuration, 3 * c.expectedEach);
        ASSERT_EQ(segment.entries.size(), 3u);
        // The first sample's flags mark it as depending on no other sample; the other samples
        // carry the non-sync bit.
        EXPECT_EQ(segment.entries[0].flags, 0x02000000u);
        EXPECT_EQ(segment.entries[1].flags, 0x00010000u);
        for (const TestTrunEntry& entry : segment.entries) {
            EXPECT_EQ(entry.duration, c.expectedEach);
        }
        std::vector<uint8_t> payload;
        for (const PackagerSample& sample : queue) {
            payload.insert(payload.end(), sample.data->data, sample.data->data + sample.data->size);
        }
        // The mdat payload is the samples' bytes in queue order, unchanged.
        EXPECT_EQ(segment.payload, payload);
    }
}

TEST(Mp4SegmentWriter, AudioMediaSegmentOfTwentySamples)
{
    PackagerSampleQueue queue;
    // Sizes are 200 + i; every third sample starting at 0 lasts 24 and the rest last 23, so the
    // total is 7 × 24 + 13 × 23 = 467.
    for (uint32_t i = 0; i < 20; ++i) {
        const std::vector<uint8_t> bytes(200 + i, 0xA5);
        queue.push_back(MakePackagerSample(PackagerSampleKind::Audio, false, bytes.data(),
                                           static_cast<uint32_t>(bytes.size()), i * 23, i % 3 == 0 ? 24 : 23));
    }
    // A video sample in the queue is not the audio writer's.
    const uint8_t stray[] = {1, 2, 3};
    queue.push_back(MakePackagerSample(PackagerSampleKind::Video, true, stray, 3, 999, 40));
    CRandomAccessStream stream;
    const uint32_t duration = WriteAudioMediaSegment(queue, stream, 2, 460);
    const std::vector<uint8_t> bytes = contents(stream);
    const TestMediaSegment segment = CheckMediaSegment(bytes.data(), bytes.size());
    // Each entry takes 8 bytes: 20 + 20 × 8 = 180.
    EXPECT_EQ(segment.trunSize, 180u);
    // This is 124 more than the video segment's 128, exactly the extra trun bytes (180 - 56).
    EXPECT_EQ(segment.dataOffset, 252u);
    // The stray video sample is left out, so only the 20 audio samples appear.
    EXPECT_EQ(segment.entries.size(), 20u);
    EXPECT_EQ(duration, 7u * 24 + 13u * 23);
    EXPECT_EQ(segment.sidxDuration, duration);
}
