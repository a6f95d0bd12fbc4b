#pragma once
// The samples a DASH packager holds until its next segment, with the timing that gives each
// one its duration: the gap since the sample queued before it, or a fallback for the first
// sample after a restart and for a timestamp that goes backwards. The queued bytes are bounded.

#include "media/PackagerSample.h"

#include <cstdint>

class PackagerQueue {
public:
    // More than this many queued bytes are never held.
    static constexpr uint64_t kMaxBytes = 64 * 1024 * 1024;

    bool Fits(uint32_t length) const { return m_bytes + length <= kMaxBytes; }
    void Push(PackagerSampleKind kind, bool keyFrame, const uint8_t* bytes, uint32_t length, uint32_t timestamp,
              uint32_t fallbackDuration);

    const PackagerSampleQueue& Samples() const { return m_samples; }
    bool Empty() const { return m_samples.empty(); }
    size_t Count() const { return m_samples.size(); }
    uint64_t Bytes() const { return m_bytes; }
    uint32_t LastDuration() const { return m_samples.empty() ? 0 : m_samples.back().duration; }

    // Drops the samples; the next one still measures from the last queued timestamp.
    void Clear();
    // Drops the samples and the last timestamp.
    void Restart();

private:
    PackagerSampleQueue m_samples;
    uint64_t m_bytes = 0;
    uint32_t m_lastTimestamp = 0;
    bool m_hasLastTimestamp = false;
};
