#pragma once
// A test-side reader of MP4 box trees: it walks a byte range, descends into the container
// boxes this system writes and records every box; sizes that leave their parent or do not
// fill it exactly are reported as errors instead of being followed.

#include <cstdint>
#include <string>
#include <vector>

struct Mp4TestBox {
    std::string type;
    size_t offset = 0; // of the size field, in the walked bytes
    uint32_t size = 0;
    std::vector<Mp4TestBox> children;

    size_t PayloadOffset() const { return offset + 8; }
    // The first descendant along a path such as "moov/trak/tkhd"; nullptr when absent.
    const Mp4TestBox* Find(const std::string& path) const;
};

struct Mp4TestTree {
    std::vector<Mp4TestBox> boxes;
    std::vector<std::string> errors;

    const Mp4TestBox* Find(const std::string& path) const;
};

Mp4TestTree WalkMp4Boxes(const uint8_t* bytes, size_t length);

uint32_t TestReadUInt32BE(const uint8_t* bytes);
uint16_t TestReadUInt16BE(const uint8_t* bytes);
