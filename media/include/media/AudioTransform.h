#pragma once
// The premix path's first choice of converter: 16-bit PCM at any rate and channel count to
// 16-bit PCM at another rate, through libspeexdsp's resampler. Several channels are averaged
// to one when the output is mono. The resampler is streaming: each call returns what is
// ready, and its filter holds a few milliseconds back. Equal rates pass the samples through.

#include "media/AudioManipulator.h"
#include "media/AudioReformatter.h"

#include <memory>

struct SpeexResamplerState_;

class IAudioTransformer {
public:
    virtual ~IAudioTransformer() = default;
    virtual bool IsValid() const = 0;
    virtual PcmFormat GetInputFormat() const = 0;
    virtual PcmFormat GetOutputFormat() const = 0;
    // Converts the whole span, which is used up (its length is 0 on return); the result is
    // valid until the next call. An invalid transform returns an empty result and leaves the
    // span alone.
    virtual CBuffer<unsigned char>& Process(DataSpan& input) = 0;
};

class CAudioTransform : public IAudioTransformer {
public:
    // Formats are wave format tags. Valid for 16-bit PCM (tag 1) on both sides, rates above 0,
    // and an output of one channel or of as many as the input.
    CAudioTransform(int32_t inputFormat, int32_t inputRate, int32_t inputChannels, int32_t outputFormat,
                    int32_t outputRate, int32_t outputChannels);
    ~CAudioTransform() override;
    CAudioTransform(const CAudioTransform&) = delete;
    CAudioTransform& operator=(const CAudioTransform&) = delete;

    bool IsValid() const override { return m_valid; }
    PcmFormat GetInputFormat() const override { return m_input; }
    PcmFormat GetOutputFormat() const override { return m_output; }
    CBuffer<unsigned char>& Process(DataSpan& input) override;

private:
    void Resample(const DataSpan& input);

    const PcmFormat m_input;
    const PcmFormat m_output;
    std::unique_ptr<details::CAudioReformatter> m_downMix; // when the output has fewer channels
    bool m_valid = false;
    SpeexResamplerState_* m_resampler = nullptr; // none when the rates are equal
    CBuffer<unsigned char> m_mixed;
    CBuffer<unsigned char> m_result;
};

// From 16-bit PCM with the given rate and channels to 16-bit mono at `outputRate`; null when
// the transform cannot serve these formats.
std::unique_ptr<IAudioTransformer> CreateAudioTransform(int32_t inputRate, int32_t inputChannels, int32_t outputRate);
