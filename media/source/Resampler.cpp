// Output frame j stands at input time t = j x inputRate / outputRate (in input frames). Rising
// rates interpolate between the frames around t; falling rates take the last input frame i
// with floor(i x outputRate / inputRate) = j. Positions are exact integers (64-bit), so no
// fraction drifts from call to call.

#include "media/Resampler.h"

#include <cstring>

namespace details {

CResampler::CResampler(SampleFormat sampleFormat, int32_t channels, uint32_t inputRate, uint32_t outputRate)
    : m_sampleFormat(sampleFormat),
      m_channels(channels),
      m_inputRate(inputRate),
      m_outputRate(outputRate),
      m_lastFrame(static_cast<size_t>(channels > 0 ? channels : 0), 0)
{
}

template <typename T>
int64_t CResampler::SampleAt(const unsigned char* data, int64_t frame, int32_t channel) const
{
    if (frame < m_framesBefore) {
        return m_lastFrame[static_cast<size_t>(channel)];
    }
    T value;
    const uint64_t index = static_cast<uint64_t>(frame - m_framesBefore) * static_cast<uint64_t>(m_channels) +
                           static_cast<uint64_t>(channel);
    std::memcpy(&value, data + index * sizeof(T), sizeof(T));
    return value;
}

template <typename T>
void CResampler::Resample(const DataSpan& input, CBuffer<unsigned char>& output)
{
    const uint64_t frameBytes = static_cast<uint64_t>(m_channels) * sizeof(T);
    const int64_t frames = static_cast<int64_t>(input.length / frameBytes);
    const int64_t lastFrame = m_framesBefore + frames - 1; // the newest frame available
    const int64_t in = m_inputRate;
    const int64_t out = m_outputRate;
    const bool rising = out > in;

    // At most this many frames can be made now; the exact count is set after writing.
    const int64_t bound = (frames + 1) * out / in + 2;
    output.SetSize(static_cast<uint64_t>(bound) * frameBytes);
    int64_t made = 0;
    while (made < bound) {
        const int64_t j = m_nextOutput;
        int64_t position;
        int64_t fraction = 0;
        if (rising) {
            position = j * in / out;
            fraction = j * in % out;
            if (position > lastFrame || (fraction != 0 && position + 1 > lastFrame)) {
                break;
            }
        } else {
            position = ((j + 1) * in + out - 1) / out - 1; // ceil((j + 1) x in / out) - 1
            if (position > lastFrame) {
                break;
            }
        }
        unsigned char* destination = output.data + static_cast<uint64_t>(made) * frameBytes;
        for (int32_t c = 0; c < m_channels; ++c) {
            int64_t value = SampleAt<T>(input.data, position, c);
            if (fraction != 0) {
                const int64_t next = SampleAt<T>(input.data, position + 1, c);
                value += (next - value) * fraction / out; // truncated toward zero, between both
            }
            const T sample = static_cast<T>(value);
            std::memcpy(destination + static_cast<uint64_t>(c) * sizeof(T), &sample, sizeof(T));
        }
        ++made;
        ++m_nextOutput;
    }
    output.SetSize(static_cast<uint64_t>(made) * frameBytes);
    if (frames > 0) {
        for (int32_t c = 0; c < m_channels; ++c) {
            m_lastFrame[static_cast<size_t>(c)] = SampleAt<T>(input.data, lastFrame, c);
        }
        m_framesBefore += frames;
    }
}

bool CResampler::Process(const DataSpan& input, CBuffer<unsigned char>& output)
{
    if (m_inputRate == m_outputRate) {
        output.SetSize(input.length);
        if (input.length > 0) {
            std::memcpy(output.data, input.data, static_cast<size_t>(input.length));
        }
        return true;
    }
    if (m_inputRate == 0 || m_outputRate == 0 || m_channels < 1) {
        return false;
    }
    switch (m_sampleFormat) {
    case SampleFormat::Int8:
        Resample<int8_t>(input, output);
        return true;
    case SampleFormat::Int16:
        Resample<int16_t>(input, output);
        return true;
    case SampleFormat::Int32:
        Resample<int32_t>(input, output);
        return true;
    default:
        return false;
    }
}

} // namespace details

std::unique_ptr<IAudioManipulator> CreateResampler(SampleFormat sampleFormat, int32_t channels, uint32_t inputRate,
                                                   uint32_t outputRate)
{
    return std::make_unique<details::CResampler>(sampleFormat, channels, inputRate, outputRate);
}
