#pragma once
// Checks shared by the segment tests: what a media segment's boxes must agree on.

#include "Mp4BoxWalker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

struct TestTrunEntry {
    uint32_t duration = 0;
    uint32_t size = 0;
    uint32_t flags = 0;
};

struct TestMediaSegment {
    uint32_t sequenceNumber = 0;
    uint32_t baseTime = 0;
    uint32_t sidxDuration = 0;
    uint32_t trunSize = 0;
    uint32_t dataOffset = 0;
    std::vector<TestTrunEntry> entries;
    std::vector<uint8_t> payload; // the mdat's bytes
};

// Walks one media segment (sidx, moof, mdat) and checks its sizes and offsets agree: sidx's
// referenced size is moof plus mdat, trun's data offset leads from the moof to the mdat
// payload, the sample sizes add up to the payload, tfdt and sidx give the same time.
inline TestMediaSegment CheckMediaSegment(const uint8_t* bytes, size_t length)
{
    TestMediaSegment segment;
    const Mp4TestTree tree = WalkMp4Boxes(bytes, length);
    EXPECT_TRUE(tree.errors.empty()) << (tree.errors.empty() ? "" : tree.errors.front());
    const Mp4TestBox* sidx = tree.Find("sidx");
    const Mp4TestBox* moof = tree.Find("moof");
    const Mp4TestBox* mdat = tree.Find("mdat");
    const Mp4TestBox* trun = tree.Find("moof/traf/trun");
    if (tree.boxes.size() != 3 || sidx == nullptr || moof == nullptr || mdat == nullptr || trun == nullptr) {
        ADD_FAILURE() << "a media segment is sidx, moof and mdat";
        return segment;
    }
    const uint8_t* s = bytes + sidx->PayloadOffset();
    EXPECT_EQ(sidx->size, 44u);
    EXPECT_EQ(TestReadUInt32BE(s + 4), 1u);    // reference_ID
    EXPECT_EQ(TestReadUInt32BE(s + 8), 1000u); // timescale
    segment.baseTime = TestReadUInt32BE(s + 12);
    EXPECT_EQ(TestReadUInt32BE(s + 24) & 0x7FFFFFFF, moof->size + mdat->size);
    segment.sidxDuration = TestReadUInt32BE(s + 28);
    EXPECT_EQ(TestReadUInt32BE(s + 32), 0x90000000u);

    segment.sequenceNumber = TestReadUInt32BE(bytes + tree.Find("moof/mfhd")->PayloadOffset() + 4);
    EXPECT_EQ(TestReadUInt32BE(bytes + tree.Find("moof/traf/tfdt")->PayloadOffset() + 4), segment.baseTime);
    EXPECT_EQ(TestReadUInt32BE(bytes + tree.Find("moof/traf/tfhd")->PayloadOffset()), 0x00020000u);

    const uint8_t* t = bytes + trun->PayloadOffset();
    const uint32_t flags = TestReadUInt32BE(t) & 0xFFFFFF;
    const uint32_t count = TestReadUInt32BE(t + 4);
    segment.trunSize = trun->size;
    segment.dataOffset = TestReadUInt32BE(t + 8);
    EXPECT_EQ(moof->offset + segment.dataOffset, mdat->PayloadOffset());
    const bool withFlags = flags == 0x000701;
    EXPECT_TRUE(withFlags || flags == 0x000301) << flags;
    const uint32_t entrySize = withFlags ? 12 : 8;
    EXPECT_EQ(trun->size, 20 + entrySize * count);
    uint64_t total = 0;
    uint64_t duration = 0;
    for (uint32_t i = 0; i < count && 20 + entrySize * (i + 1) <= trun->size; ++i) {
        const uint8_t* e = t + 12 + entrySize * i;
        TestTrunEntry entry{TestReadUInt32BE(e), TestReadUInt32BE(e + 4), withFlags ? TestReadUInt32BE(e + 8) : 0};
        total += entry.size;
        duration += entry.duration;
        segment.entries.push_back(entry);
    }
    EXPECT_EQ(total, mdat->size - 8u);
    EXPECT_EQ(duration, segment.sidxDuration);
    segment.payload.assign(bytes + mdat->PayloadOffset(), bytes + mdat->offset + mdat->size);
    return segment;
}
