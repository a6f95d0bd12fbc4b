#pragma once
// Turns a stream's AVC video (sequence headers and NAL-unit samples, as FLV carries them) into
// DASH frames: an initialization segment for each new sequence header, and a media segment of
// N key-frame groups, cut when the key frame that opens the next group arrives. Used from one
// thread at a time.
//
// The output stream holds what the last call that returned true wrote, and is overwritten by
// the next one: normally one frame. When a changed sequence header arrives while samples are
// queued, it holds two: the media segment of those samples, then the new initialization
// segment (each segment ends where its top-level boxes end).

#include "platform/RandomAccessStream.h"

#include <cstdint>
#include <memory>
#include <string>

inline constexpr uint8_t kAvcSequenceHeader = 0;
inline constexpr uint8_t kAvcNalUnits = 1;

class IVideoPackager {
public:
    virtual ~IVideoPackager() = default;

    // Key-frame groups per segment from now on, instead of GetDashFragmentSize(); 0 counts as 1.
    virtual void SetFragmentSize(uint32_t groups) = 0;
    // The least duration written for a sample, and the duration of the first sample after a
    // start or a reset and of a sample whose timestamp goes backwards.
    virtual void SetMinFrameDuration(uint32_t milliseconds) = 0;
    // Sequence number 1, time 0, not started, queue and output emptied.
    virtual void Reset() = 0;
    // `bytes` follow the AVC packet type and composition time of an FLV video tag: an
    // AVCDecoderConfigurationRecord for kAvcSequenceHeader, NAL units for kAvcNalUnits.
    // True when the output stream holds new frames.
    virtual bool AddSample(bool keyFrame, uint8_t avcPacketType, uint32_t timestamp, const uint8_t* bytes,
                           uint32_t length) = 0;
    virtual void Start() = 0;
    virtual bool IsStarted() const = 0;
    virtual std::shared_ptr<CRandomAccessStream> GetOutputStream() const = 0;
};

// A packager for `streamName` writing into `output` (a new stream when empty), started or not.
std::shared_ptr<IVideoPackager> CreateDashVideoPackager(const std::string& streamName,
                                                        std::shared_ptr<CRandomAccessStream> output, bool started);
