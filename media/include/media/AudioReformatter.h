#pragma once
// Converts interleaved PCM between sample formats (by the formats' full-scale values) and
// channel counts (equal, one to many by duplication, many to one by averaging).

#include "media/AudioManipulator.h"

#include <memory>

namespace details {

class CAudioReformatter : public IAudioReformatter {
public:
    CAudioReformatter(SampleFormat inputFormat, int32_t inputChannels, SampleFormat outputFormat, int32_t outputChannels);

    // Same format and channels: a byte copy (a trailing partial frame included). Otherwise
    // whole frames are converted; results beyond the output type saturate, NaN gives 0.
    // False for a format outside the enumeration, a channel count below 1, or two unequal
    // counts both above 1.
    bool Process(const DataSpan& input, CBuffer<unsigned char>& output) override;
    SampleFormat GetOutputFormat() const override { return m_outputFormat; }
    int32_t GetOutputChannels() const override { return m_outputChannels; }

private:
    const SampleFormat m_inputFormat;
    const int32_t m_inputChannels;
    const SampleFormat m_outputFormat;
    const int32_t m_outputChannels;
};

} // namespace details

// Int16 with `channels` channels to Int16 mono.
std::unique_ptr<IAudioReformatter> CreateMonoReformatter(int32_t channels);
