#pragma once
// Changes the sample rate of integer PCM without a filter: linear interpolation when the rate
// rises, one input sample kept per output position when it falls. Channels are resampled
// each on its own, frame by frame, and the last input frame of a call is kept for the next,
// so consecutive calls join without a step and the output keeps the exact ratio over time.

#include "media/AudioManipulator.h"

#include <memory>
#include <vector>

namespace details {

class CResampler : public IAudioResampler {
public:
    CResampler(SampleFormat sampleFormat, int32_t channels, uint32_t inputRate, uint32_t outputRate);

    // Equal rates copy any format. Otherwise Int8, Int16 and Int32 only (false for others,
    // the output untouched), whole frames only; the output holds exactly the frames made.
    bool Process(const DataSpan& input, CBuffer<unsigned char>& output) override;
    uint32_t GetInputRate() const override { return m_inputRate; }
    uint32_t GetOutputRate() const override { return m_outputRate; }

private:
    template <typename T>
    void Resample(const DataSpan& input, CBuffer<unsigned char>& output);

    // The sample of global input frame `frame` and channel `channel`: the kept frame for the
    // one before this call, else from the span.
    template <typename T>
    int64_t SampleAt(const unsigned char* data, int64_t frame, int32_t channel) const;

    const SampleFormat m_sampleFormat;
    const int32_t m_channels;
    const uint32_t m_inputRate;
    const uint32_t m_outputRate;
    int64_t m_framesBefore = 0; // input frames of earlier calls
    int64_t m_nextOutput = 0;   // index of the next output frame since the start
    std::vector<int64_t> m_lastFrame;
};

} // namespace details

// A resampler for `channels` channels of `sampleFormat` from `inputRate` to `outputRate`.
std::unique_ptr<IAudioManipulator> CreateResampler(SampleFormat sampleFormat, int32_t channels, uint32_t inputRate,
                                                   uint32_t outputRate);
