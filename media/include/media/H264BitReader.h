#pragma once
// Reads the RBSP of one H.264 NAL unit whose one-byte header was already removed: bits most
// significant first, with the emulation-prevention byte of 00 00 03 taken out. Past the end of
// the payload every bit reads 0. An Exp-Golomb code of 32 or more leading zeros cannot be
// represented; it reads as 0 and marks the reader failed for good.

#include <cstdint>

class H264BitReader {
public:
    H264BitReader(const uint8_t* bytes, int length);

    uint8_t NextByte();
    uint32_t ReadBit();
    // n from 1 to 32; other counts read nothing and give 0.
    uint32_t ReadBits(int n);
    uint32_t ReadUE();
    int32_t ReadSE();

    // True once an unrepresentable code was read.
    bool Failed() const { return m_failed; }

private:
    const uint8_t* m_bytes;
    int m_length;
    int m_zeroCount = 0;
    int m_position = 0;
    int m_bitsLeft = 0;
    uint8_t m_currentByte = 0;
    bool m_failed = false;
};
