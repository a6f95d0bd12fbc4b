/*
 * Converts 16-bit PCM between rates and channel counts, first downmixing to mono when asked and
 * then resampling with Speex. The constructor decides validity: only PCM in and out, one to eight
 * input channels, and output either mono or the input channel count are served, and equal rates
 * need no resampler. Process downmixes or realigns the input as needed, resamples into a result
 * buffer that is emptied on each call, and marks the whole input consumed.
 */
#include "media/AudioTransform.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

constexpr int kQuality = SPEEX_RESAMPLER_QUALITY_DEFAULT;
constexpr uint64_t kFrameBytes = sizeof(int16_t); // per channel

} // namespace

CAudioTransform::CAudioTransform(int32_t inputFormat, int32_t inputRate, int32_t inputChannels, int32_t outputFormat,
                                 int32_t outputRate, int32_t outputChannels)
    : m_input{inputChannels, inputRate, inputFormat}, m_output{outputChannels, outputRate, outputFormat}
{
    const bool servable = inputFormat == kWaveFormatPcm && outputFormat == kWaveFormatPcm && inputRate > 0 &&
                          outputRate > 0 && inputChannels >= 1 && inputChannels <= 8 &&
                          (outputChannels == 1 || outputChannels == inputChannels);
    if (!servable) {
        return;
    }
    if (outputChannels < inputChannels) {
        m_downMix = std::make_unique<details::CAudioReformatter>(SampleFormat::Int16, inputChannels,
                                                                 SampleFormat::Int16, outputChannels);
    }
    if (inputRate == outputRate) {
        m_valid = true;
        return;
    }
    int error = RESAMPLER_ERR_SUCCESS;
    // Built for the output channel count because it runs after the downmix.
    m_resampler = speex_resampler_init(static_cast<spx_uint32_t>(outputChannels), static_cast<spx_uint32_t>(inputRate),
                                       static_cast<spx_uint32_t>(outputRate), kQuality, &error);
    // On an error any returned state is destroyed, so a failed setup leaves the transform invalid.
    if (error != RESAMPLER_ERR_SUCCESS && m_resampler != nullptr) {
        speex_resampler_destroy(m_resampler);
        m_resampler = nullptr;
    }
    m_valid = m_resampler != nullptr;
}

CAudioTransform::~CAudioTransform()
{
    if (m_resampler != nullptr) {
        speex_resampler_destroy(m_resampler);
    }
}

CBuffer<unsigned char>& CAudioTransform::Process(DataSpan& input)
{
    // Cleared first so an invalid transform or empty input returns an empty buffer.
    m_result.SetSize(0);
    if (!IsValid() || input.length == 0) {
        return m_result;
    }
    if (m_downMix != nullptr) {
        // If the downmix fails nothing is resampled and the result stays empty, yet the input is
        // still consumed below.
        if (m_downMix->Process(input, m_mixed)) {
            Resample(UnreadSpan(m_mixed));
        }
    } else if (reinterpret_cast<uintptr_t>(input.data) % alignof(spx_int16_t) != 0) {
        m_mixed.SetSize(input.length); // samples are read in place only when aligned
        std::memcpy(m_mixed.data, input.data, static_cast<size_t>(input.length));
        Resample(UnreadSpan(m_mixed));
    } else {
        Resample(input);
    }
    // The whole input counts as consumed even when trailing bytes do not form a whole frame.
    input.data += input.length;
    input.length = 0;
    return m_result;
}

void CAudioTransform::Resample(const DataSpan& input)
{
    const uint64_t frameBytes = kFrameBytes * static_cast<uint64_t>(m_output.channels);
    // Whole output frames only: 10 bytes of mono give 5 frames, 9 bytes give 4.
    uint64_t framesLeft = input.length / frameBytes;
    if (m_resampler == nullptr) {
        // Equal rates: whole frames are appended without resampling.
        AppendToBuffer(m_result, input.data, framesLeft * frameBytes);
        return;
    }
    const auto* samples = reinterpret_cast<const spx_int16_t*>(input.data);
    while (framesLeft > 0) {
        // One pass takes at most a second of input, so the counts stay well inside 32 bits.
        const uint64_t framesIn = std::min<uint64_t>(framesLeft, static_cast<uint64_t>(m_input.sampleRate));
        // Room is the scaled frame count plus 64 frames of slack: 44100 frames from 44100 Hz to
        // 16000 Hz give 16000 + 64.
        const uint64_t room = framesIn * static_cast<uint64_t>(m_output.sampleRate) / static_cast<uint64_t>(m_input.sampleRate) + 64;
        const uint64_t held = m_result.UnreadCount();
        m_result.Resize(held + room * frameBytes);
        auto consumed = static_cast<spx_uint32_t>(framesIn);
        auto made = static_cast<spx_uint32_t>(room);
        speex_resampler_process_interleaved_int(m_resampler, samples, &consumed,
                                                reinterpret_cast<spx_int16_t*>(m_result.data + held), &made);
        // Cut back to the frames actually produced, so the next pass appends right after them.
        m_result.SetSize(held + made * frameBytes);
        if (consumed == 0 && made == 0) {
            break; // no progress: give the rest up rather than turn for ever
        }
        samples += static_cast<uint64_t>(consumed) * static_cast<uint64_t>(m_output.channels);
        framesLeft -= consumed;
    }
}

std::unique_ptr<IAudioTransformer> CreateAudioTransform(int32_t inputRate, int32_t inputChannels, int32_t outputRate)
{
    auto transform = std::make_unique<CAudioTransform>(kWaveFormatPcm, inputRate, inputChannels, kWaveFormatPcm,
                                                       outputRate, 1);
    if (!transform->IsValid()) {
        return nullptr;
    }
    return transform;
}
