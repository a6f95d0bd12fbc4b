#pragma once
// One sample waiting in a DASH packager's queue, with a private copy of its bytes.

#include "platform/Buffer.h"

#include <cstdint>
#include <list>
#include <memory>

enum class PackagerSampleKind : uint8_t {
    Audio = 0,
    Video = 1,
};

struct PackagerSample {
    PackagerSampleKind kind = PackagerSampleKind::Audio;
    uint8_t keyFrame = 0;
    std::shared_ptr<CBuffer<unsigned char>> data;
    uint32_t timestamp = 0; // ms
    uint32_t duration = 0;  // ms since the sample queued before it
};

using PackagerSampleQueue = std::list<PackagerSample>;

PackagerSample MakePackagerSample(PackagerSampleKind kind, bool keyFrame, const uint8_t* bytes, uint32_t length,
                                  uint32_t timestamp, uint32_t duration);
