#pragma once
// Writes the DASH segments of one track (track_ID 1, timescale 1000) in fragmented MP4:
// initialization segments (ftyp, moov) and media segments (sidx, moof, mdat), appended at the
// stream's write position.

#include "media/AvcConfig.h"
#include "media/PackagerSample.h"
#include "platform/RandomAccessStream.h"

#include <cstdint>
#include <string>

// The video initialization segment: display size from the record's SPS (0 by 0 when the SPS
// does not parse), the record's parameter sets and NAL length size in avcC. Gives the codec
// string "avc1.PPCCLL" (profile, compatibility and level in lowercase hexadecimal).
std::string WriteVideoInitSegment(const AvcConfig& config, CRandomAccessStream& stream);

// The AAC initialization segment carrying `audioSpecificConfig`. The two leading integers are
// not used. Gives an empty string.
std::string WriteAudioInitSegment(CRandomAccessStream& stream, int32_t unused1, int32_t unused2, uint16_t sampleSize,
                                  const uint8_t* audioSpecificConfig, uint32_t configLength);

// One media segment of the queue's video samples; every duration is raised to at least
// `minDuration`. Gives the segment's duration.
uint32_t WriteVideoMediaSegment(const PackagerSampleQueue& queue, CRandomAccessStream& stream, uint32_t sequenceNumber,
                                uint32_t baseTime, uint32_t minDuration);

// One media segment of the queue's audio samples. Gives the segment's duration.
uint32_t WriteAudioMediaSegment(const PackagerSampleQueue& queue, CRandomAccessStream& stream, uint32_t sequenceNumber,
                                uint32_t baseTime);
