#pragma once
// The basic header of a chunk: format bits and chunk stream id in 1, 2 or 3 bytes.

#include <array>
#include <cstdint>

inline constexpr int32_t kMinChunkStreamId = 2;
inline constexpr int32_t kMaxChunkStreamId = 65599;
inline constexpr unsigned kDefaultChunkSize = 128;
inline constexpr unsigned kMaxChunkSize = 0x7FFFFFFF; // a chunk size has its top bit clear

inline bool isValidChunkSize(unsigned size)
{
    return size >= 1 && size <= kMaxChunkSize;
}

struct ChunkBasicHeader {
    std::array<uint8_t, 3> bytes{};
    unsigned size = 0;
};

// The basic header of `chunkStreamId` (2 to 65599) with format bits 0: 1 byte below 64,
// 2 bytes below 320, 3 bytes from 320.
ChunkBasicHeader encodeBasicHeader(int32_t chunkStreamId);

// Bytes that follow byte 0 of a received basic header: 1 when bits 5-0 are 0, 2 when they are
// 1, else 0.
unsigned basicHeaderExtraBytes(uint8_t firstByte);

// The chunk stream id of a received basic header whose extra bytes are in place.
int32_t decodeChunkStreamId(const std::array<uint8_t, 3>& bytes);
