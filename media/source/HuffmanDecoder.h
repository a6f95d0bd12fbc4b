#pragma once
// Reads the Huffman-coded spectrum of one granule and channel: the big-values regions (pairs,
// escape value 15 plus linbits, a sign bit after each non-zero value) and the count1 quadruples.

#include "BitStream.h"

#include <cstdint>

struct Mp3GranuleInfo;

class CHuffmanDecoder {
public:
    virtual ~CHuffmanDecoder() = default;

    // Decodes 576 quantised values from `bits` up to the bit position `endBit` (the end of part
    // 2/3). `regionEnds` are the ends of the three big-values regions in lines, ascending, the
    // last being big_values * 2. Afterwards the read position is `endBit`, the lines after the
    // last non-zero value are 0, and `nonZeroEnd` is the index behind that value. False when a
    // region that holds values names an undefined table; the values are then all 0.
    static bool DecodeSpectrum(CBitStream& bits, const Mp3GranuleInfo& info, const uint32_t regionEnds[3],
                               uint64_t endBit, int32_t values[576], uint32_t& nonZeroEnd);
};
