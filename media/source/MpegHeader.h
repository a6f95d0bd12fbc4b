#pragma once
// The 32-bit header of an MPEG audio frame, as far as a Layer III decoder needs it.

#include <cstdint>

class CMpegHeader {
public:
    virtual ~CMpegHeader() = default;

    // Splits `word` (the four header bytes, first byte most significant) into its fields. False,
    // with every field cleared, unless it is a Layer III header with a known bit rate (free
    // format is refused) and sampling frequency.
    bool Parse(uint32_t word);

    // Fields of the header.
    uint32_t sync = 0;
    uint32_t versionBits = 0; // 3 MPEG-1, 2 MPEG-2, 0 MPEG 2.5
    uint32_t layer = 0;       // 1 to 3 (4 for the reserved code)
    uint32_t protectionBit = 0; // 0: a 16-bit CRC follows the header
    uint32_t bitrateIndex = 0;
    uint32_t samplingIndex = 0;
    uint32_t padding = 0;
    uint32_t privateBit = 0;
    uint32_t mode = 0; // 0 stereo, 1 joint stereo, 2 dual channel, 3 mono
    uint32_t modeExtension = 0;
    uint32_t copyright = 0;
    uint32_t original = 0;
    uint32_t emphasis = 0;

    // Derived.
    bool valid = false;
    uint32_t versionIndex = 0; // 0 MPEG-1, 1 MPEG-2, 2 MPEG 2.5
    uint32_t channels = 0;
    uint32_t sampleRate = 0; // Hz
    uint32_t bitRate = 0;    // bit/s
    uint32_t samplesPerFrame = 0;
    uint32_t frameBits = 0;
    float durationMs = 0.0f;

    bool HasCrc() const { return protectionBit == 0; }
    bool IsMpeg1() const { return versionIndex == 0; }
    uint32_t HeaderBits() const { return HasCrc() ? 48 : 32; }
};

// The bits that stay fixed over a stream: sync word, version, layer and sampling frequency.
inline constexpr uint32_t kMpegFingerprintMask = 0xFFFE0C00;
