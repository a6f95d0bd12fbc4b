/*
 * Reads bits from an H.264 RBSP, most significant bit first, skipping emulation-prevention bytes
 * as it goes. It decodes unsigned and signed Exp-Golomb codes. Reads past the end return zero
 * bits, and the only failure it records is an over-long Exp-Golomb prefix.
 */
#include "media/H264BitReader.h"

namespace {

constexpr uint8_t kEmulationPrevention = 0x03;
constexpr int kMaxLeadingZeros = 31;

} // namespace

H264BitReader::H264BitReader(const uint8_t* bytes, int length)
    : m_bytes(bytes), m_length(bytes == nullptr || length < 0 ? 0 : length)
{
}

uint8_t H264BitReader::NextByte()
{
    if (m_position >= m_length) {
        return 0;
    }
    const uint8_t value = m_bytes[m_position++];
    if (value != 0) {
        m_zeroCount = 0;
        return value;
    }
    ++m_zeroCount;
    // A 0x03 byte that follows two zero bytes is dropped, so 00 00 03 01 reads as 00 00 01.
    if (m_zeroCount == 2 && m_position < m_length && m_bytes[m_position] == kEmulationPrevention) {
        ++m_position;
        m_zeroCount = 0;
    }
    return value;
}

uint32_t H264BitReader::ReadBit()
{
    if (m_bitsLeft == 0) {
        m_currentByte = NextByte();
        m_bitsLeft = 8;
    }
    --m_bitsLeft;
    return (m_currentByte >> m_bitsLeft) & 1u;
}

uint32_t H264BitReader::ReadBits(int n)
{
    // An out-of-range n consumes no bits.
    if (n < 1 || n > 32) {
        return 0;
    }
    uint32_t value = 0;
    for (int i = 0; i < n; ++i) {
        value = (value << 1) | ReadBit();
    }
    return value;
}

uint32_t H264BitReader::ReadUE()
{
    int leadingZeros = 0;
    while (ReadBit() == 0) {
        if (++leadingZeros > kMaxLeadingZeros) {
            m_failed = true;
            return 0;
        }
    }
    if (leadingZeros == 0) {
        return 0;
    }
    // Example: the bits 00111 have two leading zeros, then the suffix 11 = 3 is read, and 3 + 3 =
    // 6.
    return ReadBits(leadingZeros) + ((uint32_t{1} << leadingZeros) - 1);
}

int32_t H264BitReader::ReadSE()
{
    const uint32_t k = ReadUE();
    if ((k & 1u) != 0) {
        // Example: k = 1 gives 1, k = 2 gives -1 and k = 3 gives 2; the 64-bit sum keeps k + 1
        // from wrapping.
        return static_cast<int32_t>((uint64_t{k} + 1) / 2);
    }
    return -static_cast<int32_t>(k / 2);
}
