#pragma once
// Steps that convert a block of PCM (sample format, channel count, rate) and the chain that
// runs them one after the other. Each step and chain belongs to one stream and one thread.

#include "media/SampleFormat.h"
#include "platform/Buffer.h"
#include "platform/DataSpan.h"

#include <cstdint>

class IAudioManipulator {
public:
    virtual ~IAudioManipulator() = default;

    // Converts the whole span; on success `output` holds exactly the converted bytes (read
    // offset 0). False: the step cannot serve this input; `output` then holds nothing usable.
    virtual bool Process(const DataSpan& input, CBuffer<unsigned char>& output) = 0;
};

class IAudioReformatter : public IAudioManipulator {
public:
    virtual SampleFormat GetOutputFormat() const = 0;
    virtual int32_t GetOutputChannels() const = 0;
};

class IAudioResampler : public IAudioManipulator {
public:
    virtual uint32_t GetInputRate() const = 0;
    virtual uint32_t GetOutputRate() const = 0;
};

class IAudioManipulatorSet {
public:
    virtual ~IAudioManipulatorSet() = default;

    // Runs every step over the span; the result (empty after a failed step) stays valid until
    // the next call.
    virtual CBuffer<unsigned char>& Process(const DataSpan& input) = 0;
};
