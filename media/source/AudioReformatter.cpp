// The 25 format pairs are one template over the input and output sample types; the channel
// mapping is shared by all of them.

#include "media/AudioReformatter.h"

#include "media/SampleClamp.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace details {
namespace {

// The value that stands for full scale: the type's maximum for integers, 1.0 for floating point.
template <typename T>
constexpr double FullScale()
{
    if constexpr (std::is_floating_point_v<T>) {
        return 1.0;
    } else {
        return static_cast<double>(std::numeric_limits<T>::max());
    }
}

// Reads through memcpy so input bytes need no alignment for T; every sample becomes a double
// before scaling.
template <typename T>
double LoadSample(const unsigned char* at)
{
    T value;
    std::memcpy(&value, at, sizeof(T));
    return static_cast<double>(value);
}

// Integers saturate through SaturatingTruncate; for both floating types NaN is stored as 0, and
// float also clamps to plus or minus FLT_MAX so a large double never becomes infinity.
template <typename T>
void StoreSample(unsigned char* at, double value)
{
    T stored;
    if constexpr (std::is_integral_v<T>) {
        stored = SaturatingTruncate<T>(value);
    } else if constexpr (std::is_same_v<T, float>) {
        stored = std::isnan(value) ? 0.0f : static_cast<float>(std::fmax(-FLT_MAX, std::fmin(FLT_MAX, value)));
    } else {
        stored = std::isnan(value) ? 0.0 : value;
    }
    std::memcpy(at, &stored, sizeof(T));
}

template <typename In, typename Out>
bool Convert(const DataSpan& input, CBuffer<unsigned char>& output, int32_t inputChannels, int32_t outputChannels)
{
    const uint64_t inputFrame = static_cast<uint64_t>(inputChannels) * sizeof(In);
    const uint64_t outputFrame = static_cast<uint64_t>(outputChannels) * sizeof(Out);
    // Trailing bytes that do not make a whole input frame are dropped: 10 bytes of stereo int16,
    // with 4-byte frames, give 2 frames.
    const uint64_t frames = input.length / inputFrame;
    output.SetSize(frames * outputFrame);
    // Scales by the ratio of full scales: int16 16384 to float gives 16384 / 32767, about 0.5, and
    // float 0.5 to int8 gives 63.5 before StoreSample narrows it.
    const auto convert = [](double x) {
        return x * FullScale<Out>() / FullScale<In>();
    };
    const unsigned char* in = input.data;
    unsigned char* out = output.data;
    // Same channel count: a flat sample-by-sample conversion across all frames.
    if (inputChannels == outputChannels) {
        for (uint64_t i = 0; i < frames * static_cast<uint64_t>(inputChannels); ++i) {
            StoreSample<Out>(out + i * sizeof(Out), convert(LoadSample<In>(in + i * sizeof(In))));
        }
    } else if (inputChannels == 1) {
        for (uint64_t f = 0; f < frames; ++f) {
            const double sample = convert(LoadSample<In>(in + f * sizeof(In)));
            for (int32_t c = 0; c < outputChannels; ++c) {
                StoreSample<Out>(out + f * outputFrame + static_cast<uint64_t>(c) * sizeof(Out), sample);
            }
        }
    } else if (outputChannels == 1) {
        // Downmixing averages the raw channel values, then scales the mean: int16 stereo values
        // 100 and 300 give 200.
        for (uint64_t f = 0; f < frames; ++f) {
            double sum = 0.0;
            for (int32_t c = 0; c < inputChannels; ++c) {
                sum += LoadSample<In>(in + f * inputFrame + static_cast<uint64_t>(c) * sizeof(In));
            }
            StoreSample<Out>(out + f * sizeof(Out), convert(sum / inputChannels));
        }
    } else {
        // Other channel mappings, such as stereo to five channels, are refused.
        return false;
    }
    return true;
}

using Converter = bool (*)(const DataSpan&, CBuffer<unsigned char>&, int32_t, int32_t);

// Second level of dispatch: picks the instantiation for the output type, and an enum value outside
// the five formats gives null.
template <typename In>
Converter ConverterTo(SampleFormat output)
{
    switch (output) {
    case SampleFormat::Int8:
        return &Convert<In, int8_t>;
    case SampleFormat::Int16:
        return &Convert<In, int16_t>;
    case SampleFormat::Int32:
        return &Convert<In, int32_t>;
    case SampleFormat::Float:
        return &Convert<In, float>;
    case SampleFormat::Double:
        return &Convert<In, double>;
    }
    return nullptr;
}

// First level dispatches on the input format, so each of the 25 pairs resolves to one function
// pointer.
Converter ConverterFor(SampleFormat input, SampleFormat output)
{
    switch (input) {
    case SampleFormat::Int8:
        return ConverterTo<int8_t>(output);
    case SampleFormat::Int16:
        return ConverterTo<int16_t>(output);
    case SampleFormat::Int32:
        return ConverterTo<int32_t>(output);
    case SampleFormat::Float:
        return ConverterTo<float>(output);
    case SampleFormat::Double:
        return ConverterTo<double>(output);
    }
    return nullptr;
}

} // namespace

CAudioReformatter::CAudioReformatter(SampleFormat inputFormat, int32_t inputChannels, SampleFormat outputFormat,
                                     int32_t outputChannels)
    : m_inputFormat(inputFormat),
      m_inputChannels(inputChannels),
      m_outputFormat(outputFormat),
      m_outputChannels(outputChannels)
{
}

bool CAudioReformatter::Process(const DataSpan& input, CBuffer<unsigned char>& output)
{
    // Identical format and channel count skip conversion and copy the bytes unchanged, including
    // any partial trailing frame.
    if (m_inputFormat == m_outputFormat && m_inputChannels == m_outputChannels) {
        output.SetSize(input.length);
        if (input.length > 0) {
            std::memcpy(output.data, input.data, static_cast<size_t>(input.length));
        }
        return true;
    }
    const Converter converter = ConverterFor(m_inputFormat, m_outputFormat);
    // Channel counts below 1 are refused here, before Convert would divide by a zero frame size.
    if (converter == nullptr || m_inputChannels < 1 || m_outputChannels < 1) {
        return false;
    }
    return converter(input, output, m_inputChannels, m_outputChannels);
}

} // namespace details

// Int16 in and out, so only the channel mapping applies; with channels equal to 1 this is a plain
// copy.
std::unique_ptr<IAudioReformatter> CreateMonoReformatter(int32_t channels)
{
    return std::make_unique<details::CAudioReformatter>(SampleFormat::Int16, channels, SampleFormat::Int16, 1);
}
