#pragma once
// Splits a DASH packager's output into its frames: header fields and the segment's bytes,
// the segment ending where its top-level boxes end.

#include "Mp4BoxWalker.h"

#include <cstdint>
#include <string>
#include <vector>

struct TestDashFrame {
    uint8_t type = 0xFF;
    uint32_t time = 0;
    std::string name;
    std::vector<uint8_t> segment;
};

inline std::vector<TestDashFrame> SplitDashFrames(const uint8_t* bytes, size_t length)
{
    std::vector<TestDashFrame> frames;
    size_t position = 0;
    while (position + 9 <= length) {
        TestDashFrame frame;
        frame.type = bytes[position];
        frame.time = TestReadUInt32BE(bytes + position + 1);
        const uint32_t nameLength = TestReadUInt32BE(bytes + position + 5);
        position += 9;
        if (nameLength > length - position) {
            break;
        }
        frame.name.assign(reinterpret_cast<const char*>(bytes) + position, nameLength);
        position += nameLength;
        // The segment: ftyp + moov, or sidx + moof + mdat.
        const size_t boxes = (frame.type == 1 || (position + 8 <= length && std::string(reinterpret_cast<const char*>(bytes) + position + 4, 4) == "ftyp")) ? 2 : 3;
        const size_t start = position;
        for (size_t i = 0; i < boxes && position + 8 <= length; ++i) {
            const uint32_t size = TestReadUInt32BE(bytes + position);
            if (size < 8 || size > length - position) {
                position = length;
                break;
            }
            position += size;
        }
        frame.segment.assign(bytes + start, bytes + position);
        frames.push_back(std::move(frame));
    }
    return frames;
}
