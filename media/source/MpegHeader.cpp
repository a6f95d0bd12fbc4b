/*
 * Splits a four-byte MPEG audio frame header into CMpegHeader's fields and derives the channel
 * count, sampling frequency, bit rate, samples per frame, frame length and duration from the
 * tables below. Any header that is not Layer III with a listed bit rate and sampling frequency is
 * refused.
 */
#include "MpegHeader.h"

namespace {

// Layer III bit rates in kbit/s by bitrate index (ISO/IEC 11172-3 2.4.2.3, and 13818-3 2.4.2.3
// for the lower sampling frequencies, which MPEG 2.5 shares); 0 is free format, 15 forbidden.
constexpr uint32_t kBitRatesMpeg1[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
constexpr uint32_t kBitRatesLowRate[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};

// Sampling frequencies by version index and sampling-frequency index.
constexpr uint32_t kSampleRates[3][3] = {
    {44100, 48000, 32000},
    {22050, 24000, 16000},
    {11025, 12000, 8000},
};

} // namespace

bool CMpegHeader::Parse(uint32_t word)
{
    *this = CMpegHeader();
    const uint32_t syncBits = word >> 21;
    const uint32_t version = (word >> 19) & 3;
    const uint32_t layerValue = 4 - ((word >> 17) & 3);
    const uint32_t rateIndex = (word >> 12) & 15;
    const uint32_t frequencyIndex = (word >> 10) & 3;
    // Rejecting these codes keeps the lookups below in range: bitrate index 1 to 14, frequency
    // index 0 to 2, and version index 0 to 2.
    if (syncBits != 0x7FF || layerValue != 3 || rateIndex == 0 || rateIndex == 15 || frequencyIndex == 3 || version == 1) {
        return false;
    }
    sync = syncBits;
    versionBits = version;
    layer = layerValue;
    protectionBit = (word >> 16) & 1;
    bitrateIndex = rateIndex;
    samplingIndex = frequencyIndex;
    padding = (word >> 9) & 1;
    privateBit = (word >> 8) & 1;
    mode = (word >> 6) & 3;
    modeExtension = (word >> 4) & 3;
    copyright = (word >> 3) & 1;
    original = (word >> 2) & 1;
    emphasis = word & 3;

    // Bit 19 set means code 3, since code 1 was refused above; then bit 20 separates code 2 from
    // code 0.
    versionIndex = (word & (1u << 19)) ? 0 : ((word & (1u << 20)) ? 1 : 2);
    channels = mode == 3 ? 1 : 2;
    sampleRate = kSampleRates[versionIndex][samplingIndex];
    bitRate = 1000 * (versionIndex == 0 ? kBitRatesMpeg1[bitrateIndex] : kBitRatesLowRate[bitrateIndex]);
    samplesPerFrame = versionIndex == 0 ? 1152 : 576;
    // Whole bytes per frame, truncated, plus the padding byte, in bits. At 128 kbit/s and 44100 Hz
    // this is 1152 × 16000 / 44100 = 417 bytes, so 3336 bits, or 3344 with padding.
    frameBits = 8 * (padding + samplesPerFrame * (bitRate / 8) / sampleRate);
    durationMs = static_cast<float>(samplesPerFrame) * 1000.0f / static_cast<float>(sampleRate);
    valid = true;
    return true;
}
