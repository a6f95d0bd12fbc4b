/*
 * Derives how long one AAC frame lasts, in milliseconds, from an AudioSpecificConfig. It reads the
 * object type and frequency, steps over an SBR or PS wrapper to reach the core type, and lets
 * frameLengthFlag choose 960 or 1024 samples.
 */
#include "media/AacFrameDuration.h"

#include <iterator>

namespace {

// Indexed by the 4-bit frequency index; indexes 13 and 14 have no entry and give 0.
constexpr uint32_t kSamplingFrequencies[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                             22050, 16000, 12000, 11025, 8000,  7350};
constexpr uint32_t kExplicitFrequency = 15;
constexpr uint32_t kEscapedObjectType = 31;

// Big-endian bits of a byte string; reading past the end marks it exhausted.
class ConfigBits {
public:
    ConfigBits(const uint8_t* bytes, uint32_t length) : m_bytes(bytes), m_bitCount(uint64_t{length} * 8) {}

    uint32_t Read(int n)
    {
        uint32_t value = 0;
        for (int i = 0; i < n; ++i) {
            uint32_t bit = 0;
            // Bits past the end read as 0 while the position still advances, so a short config is
            // caught later through Exhausted.
            if (m_position < m_bitCount) {
                bit = (m_bytes[m_position / 8] >> (7 - m_position % 8)) & 1u;
            } else {
                m_exhausted = true;
            }
            ++m_position;
            value = (value << 1) | bit;
        }
        return value;
    }

    bool Exhausted() const { return m_exhausted; }

private:
    const uint8_t* m_bytes;
    uint64_t m_bitCount;
    uint64_t m_position = 0;
    bool m_exhausted = false;
};

uint32_t readObjectType(ConfigBits& bits)
{
    const uint32_t type = bits.Read(5);
    // Type 31 escapes to 32 plus six more bits, covering 32 to 95.
    return type == kEscapedObjectType ? 32 + bits.Read(6) : type;
}

uint32_t readFrequency(ConfigBits& bits)
{
    const uint32_t index = bits.Read(4);
    if (index == kExplicitFrequency) {
        return bits.Read(24);
    }
    return index < std::size(kSamplingFrequencies) ? kSamplingFrequencies[index] : 0;
}

// The object types whose GASpecificConfig starts with frameLengthFlag.
bool hasGeneralAudioConfig(uint32_t objectType)
{
    switch (objectType) {
    case 1: case 2: case 3: case 4: case 6: case 7: case 17: case 19: case 20: case 21: case 22: case 23:
        return true;
    default:
        return false;
    }
}

} // namespace

uint32_t AacFrameDuration(const uint8_t* audioSpecificConfig, uint32_t length)
{
    if (audioSpecificConfig == nullptr) {
        return 0;
    }
    ConfigBits bits(audioSpecificConfig, length);
    uint32_t objectType = readObjectType(bits);
    const uint32_t frequency = readFrequency(bits);
    bits.Read(4); // channelConfiguration
    if (objectType == 5 || objectType == 29) {
        // Explicit SBR or PS: the core codec follows; its frames last as long at the core rate.
        readFrequency(bits);
        // The second frequency read is discarded; the duration keeps the first one.
        objectType = readObjectType(bits);
    }
    // Only general audio types carry frameLengthFlag; escaped and other types always count 1024
    // samples.
    const uint32_t samples = hasGeneralAudioConfig(objectType) && bits.Read(1) != 0 ? 960 : 1024;
    if (bits.Exhausted() || frequency == 0) {
        return 0;
    }
    // Rounded to the nearest millisecond: 1024 samples at 44100 Hz give (1024000 + 22050) / 44100
    // = 23, at 48000 Hz 1048000 / 48000 = 21.
    return static_cast<uint32_t>((uint64_t{samples} * 1000 + frequency / 2) / frequency);
}
