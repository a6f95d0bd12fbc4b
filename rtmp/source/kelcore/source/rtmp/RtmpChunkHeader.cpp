/*
 * Encodes and decodes the chunk stream id in a chunk's basic header, which takes one, two or three
 * bytes depending on the id.
 */
#include "RtmpChunkHeader.h"

namespace {
constexpr int32_t kTwoByteBase = 64;
constexpr int32_t kThreeByteFrom = 320;
} // namespace

// Ids below 64 fit in the first byte. Ids 64..319 use marker 0 followed by id - 64. Larger ids use
// marker 1 followed by id - 64, low byte first, so 400 becomes 1, 0x50, 0x01 and decodes back as
// 0x50 + 0x01 * 256 + 64.
ChunkBasicHeader encodeBasicHeader(int32_t chunkStreamId)
{
    ChunkBasicHeader header;
    if (chunkStreamId < kTwoByteBase) {
        header.bytes[0] = static_cast<uint8_t>(chunkStreamId);
        header.size = 1;
    } else if (chunkStreamId < kThreeByteFrom) {
        header.bytes[0] = 0;
        header.bytes[1] = static_cast<uint8_t>(chunkStreamId - kTwoByteBase);
        header.size = 2;
    } else {
        const auto rest = static_cast<uint32_t>(chunkStreamId - kTwoByteBase);
        header.bytes[0] = 1;
        header.bytes[1] = static_cast<uint8_t>(rest & 0xFFu);
        header.bytes[2] = static_cast<uint8_t>((rest >> 8) & 0xFFu);
        header.size = 3;
    }
    return header;
}

unsigned basicHeaderExtraBytes(uint8_t firstByte)
{
    // Low six bits of 0 or 1 are the markers of the two- and three-byte forms.
    switch (firstByte & 0x3Fu) {
    case 0: return 1;
    case 1: return 2;
    default: return 0;
    }
}

int32_t decodeChunkStreamId(const std::array<uint8_t, 3>& bytes)
{
    switch (bytes[0] & 0x3Fu) {
    case 0: return bytes[1] + kTwoByteBase;
    case 1: return bytes[2] * 256 + bytes[1] + kTwoByteBase;
    default: return bytes[0] & 0x3F;
    }
}
