#pragma once
// The PCM vocabulary of the media code: sample types and the format record of a transform.
// Samples are little-endian; channels are interleaved frame by frame.

#include <cstdint>

enum class SampleFormat : int32_t {
    Int8 = 0,
    Int16 = 1,
    Int32 = 2,
    Float = 3,
    Double = 4,
};

// Bytes of one sample; 0 for a value outside the enumeration.
uint32_t BytesPerSample(SampleFormat format);

// The value that stands for full scale (127, 32767, 2147483647, 1.0, 1.0); 0 when unknown.
double FullScaleOf(SampleFormat format);

// Wave format tags, with the numbers of Int16 and Float.
inline constexpr int32_t kWaveFormatPcm = 1;
inline constexpr int32_t kWaveFormatIeeeFloat = 3;

struct PcmFormat {
    int32_t channels = 0;
    int32_t sampleRate = 0; // Hz
    int32_t format = 0;     // kWaveFormatPcm or kWaveFormatIeeeFloat
};
