#pragma once
// Builds H.264 bit strings for tests: fixed-width fields and Exp-Golomb codes, most significant
// bit first, padded with a stop bit and zeros.

#include <cstdint>
#include <vector>

class TestBitWriter {
public:
    TestBitWriter& Bits(uint64_t value, int count)
    {
        for (int i = count - 1; i >= 0; --i) {
            Bit(static_cast<int>((value >> i) & 1u));
        }
        return *this;
    }
    TestBitWriter& Bit(int bit)
    {
        if (m_bitCount % 8 == 0) {
            m_bytes.push_back(0);
        }
        if (bit != 0) {
            m_bytes.back() |= static_cast<uint8_t>(0x80u >> (m_bitCount % 8));
        }
        ++m_bitCount;
        return *this;
    }
    TestBitWriter& UE(uint64_t value)
    {
        const uint64_t coded = value + 1;
        int length = 0;
        while ((coded >> length) > 1) {
            ++length;
        }
        Bits(0, length);
        return Bits(coded, length + 1);
    }
    TestBitWriter& SE(int64_t value)
    {
        return UE(value > 0 ? static_cast<uint64_t>(2 * value - 1) : static_cast<uint64_t>(-2 * value));
    }
    // rbsp_trailing_bits: a one and zeros up to the byte boundary.
    std::vector<uint8_t> Finish()
    {
        Bit(1);
        return m_bytes;
    }

private:
    std::vector<uint8_t> m_bytes;
    uint64_t m_bitCount = 0;
};
