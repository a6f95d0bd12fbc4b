#pragma once
// One Layer III Huffman code table turned into a two-level look-up: the first bits of the stream
// index a root table, longer code words continue in a sub-table. Built once from the standard's
// code words (HuffmanCodes.cpp).

#include "BitStream.h"
#include "HuffmanCodes.h"

#include <cstdint>
#include <vector>

class CHuffmanTable {
public:
    explicit CHuffmanTable(const HuffmanCodeTable& codes);

    // Reads one code word and answers its value: x * 16 + y for a pair table, the 4-bit
    // v w x y pattern for a quadruple table.
    uint32_t Decode(CBitStream& bits) const
    {
        uint32_t length = 0;
        const uint32_t value = DecodeWord(bits.PeekWord(), length);
        bits.SkipBits(length);
        return value;
    }

    // As Decode, on bits already peeked (`word`, aligned to its top); `length` receives the
    // length of the code word.
    uint32_t DecodeWord(uint64_t word, uint32_t& length) const
    {
        uint32_t entry = m_entries[word >> (64 - m_rootBits)];
        if (entry & kSubTable) {
            const uint32_t subBits = entry & 31;
            entry = m_entries[((entry & ~kSubTable) >> 5) + ((word << m_rootBits) >> (64 - subBits))];
        }
        length = (entry >> 8) & 31;
        return entry & 0xFF;
    }

private:
    static constexpr uint32_t kSubTable = 0x80000000u;

    uint32_t m_rootBits = 1;
    std::vector<uint32_t> m_entries; // leaf: value | length << 8; sub-table: flag | offset << 5 | bits
};

// The decoders of every table, built on first use. Null for table_select 0 (which codes nothing)
// and for the undefined tables 4 and 14.
struct HuffmanDecoders {
    const CHuffmanTable* pairs[32] = {};
    uint32_t linbits[32] = {};
    const CHuffmanTable* quads[2] = {};
};

const HuffmanDecoders& GetHuffmanDecoders();
