#pragma once
// Bit positions inside a Nellymoser block: fields of up to 8 bits, least significant bit
// first, the byte position wrapping to 0 at the block length.

#include <cstdint>

class NellyBitCursor {
public:
    NellyBitCursor(uint16_t& byte, uint8_t& bit, uint16_t blockLength) : m_byte(byte), m_bit(bit), m_length(blockLength) {}

    uint32_t Read(const uint8_t* block, int count)
    {
        const int start = m_bit;
        uint32_t value = block[m_byte] >> start;
        if (Advance(count)) {
            value |= static_cast<uint32_t>(block[m_byte] & LowMask(m_bit)) << (8 - start);
        }
        return value & LowMask(count);
    }

    void Write(uint8_t* block, int count, uint32_t value)
    {
        value &= LowMask(count);
        const int start = m_bit;
        if (start == 0) {
            block[m_byte] = static_cast<uint8_t>(value);
        } else {
            block[m_byte] = static_cast<uint8_t>(block[m_byte] | (value << start));
        }
        if (Advance(count)) {
            block[m_byte] = static_cast<uint8_t>(value >> (8 - start));
        }
    }

    void Skip(const uint8_t* block, int count)
    {
        for (; count > 0; count -= 8) {
            Read(block, count < 8 ? count : 8);
        }
    }

    void WriteZeros(uint8_t* block, int count)
    {
        for (; count > 0; count -= 8) {
            Write(block, count < 8 ? count : 8, 0);
        }
    }

private:
    static uint32_t LowMask(int count) { return (1u << count) - 1; }

    // Moves past `count` bits; true when the field runs on into the byte now current.
    bool Advance(int count)
    {
        const int end = m_bit + count;
        if (end < 8) {
            m_bit = static_cast<uint8_t>(end);
            return false;
        }
        NextByte();
        m_bit = static_cast<uint8_t>(end - 8);
        return end > 8;
    }

    void NextByte()
    {
        m_byte = static_cast<uint16_t>(m_byte + 1);
        if (m_byte >= m_length) {
            m_byte = 0;
        }
    }

    uint16_t& m_byte;
    uint8_t& m_bit;
    uint16_t m_length;
};
