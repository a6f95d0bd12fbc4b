#pragma once
// Turns a stream's AAC access units into DASH frames: one initialization segment for the
// AudioSpecificConfig, and a media segment of N samples. Used from one thread at a time. The
// output stream holds the frame the last call that returned true wrote.

#include "platform/RandomAccessStream.h"

#include <cstdint>
#include <memory>
#include <string>

class IAudioPackager {
public:
    virtual ~IAudioPackager() = default;

    // Samples per segment from now on, instead of GetAudioSampleBufferCount(); 0 counts as 1.
    virtual void SetFragmentSize(uint32_t samples) = 0;
    // Sequence number 1, time 0, not started, queue emptied; the output is left as it is.
    virtual void Reset() = 0;
    // Writes the initialization segment; the two leading integers are not used. True.
    virtual bool WriteInitSegment(int32_t unused1, int32_t unused2, uint16_t sampleSize,
                                  const uint8_t* audioSpecificConfig, uint32_t length) = 0;
    // AddSampleBytes over the written bytes of `sample`, which is released afterwards.
    virtual bool AddSample(std::shared_ptr<CRandomAccessStream> sample, uint32_t timestamp) = 0;
    // Queues one access unit while started. True when a media segment was written.
    virtual bool AddSampleBytes(const uint8_t* bytes, uint32_t length, uint32_t timestamp) = 0;
    virtual std::shared_ptr<CRandomAccessStream> GetOutputStream() const = 0;
    virtual void Start() = 0;
    virtual bool IsStarted() const = 0;
};

// A packager for `streamName` writing into `output` (a new stream when empty), started or not.
std::shared_ptr<IAudioPackager> CreateDashAudioPackager(const std::string& streamName,
                                                        std::shared_ptr<CRandomAccessStream> output, bool started);
