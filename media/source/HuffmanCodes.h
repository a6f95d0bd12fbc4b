#pragma once
// The Layer III Huffman code tables as the standard lists them (see HuffmanCodes.cpp).

#include <cstdint>

struct HuffmanCodeTable {
    uint32_t size = 0;    // pair tables: values per dimension (x and y run from 0 to size - 1); 0: no table
    uint32_t linbits = 0; // extra bits that follow a value of 15
    const uint16_t* codes = nullptr;
    const uint8_t* lengths = nullptr;
    bool quadruples = false; // 16 code words, one per v w x y pattern
};

// Indexed by table_select; entries 4 and 14 are undefined and stay empty, entry 0 codes nothing.
extern const HuffmanCodeTable kPairCodeTables[32];

// Indexed by count1table_select.
extern const HuffmanCodeTable kQuadCodeTables[2];
