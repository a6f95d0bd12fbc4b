#pragma once
// The binary frame that carries one DASH segment to its consumer, in big-endian:
// type (1 byte), time in ms (4 bytes), name length (4 bytes), the stream name, then the segment.

#include "platform/RandomAccessStream.h"

#include <cstdint>
#include <string>

enum class DashFrameType : uint8_t {
    AudioSegment = 0, // initialization or media
    VideoInitSegment = 1,
    VideoMediaSegment = 2,
};

// The stream name as frames carry it: its bytes up to the first zero byte.
std::string DashFrameName(const std::string& streamName);

// Empties `stream`, makes room for the header and `extraCapacity` more bytes and writes the header.
void PrepareDashFrame(CRandomAccessStream& stream, DashFrameType type, uint32_t time, const std::string& frameName,
                      uint64_t extraCapacity);

// Appends a header behind what the stream holds.
void AppendDashFrameHeader(CRandomAccessStream& stream, DashFrameType type, uint32_t time,
                           const std::string& frameName);
