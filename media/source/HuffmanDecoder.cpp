#include "HuffmanDecoder.h"

#include "HuffmanTable.h"
#include "Mp3SideInfo.h"

#include <algorithm>
#include <cstring>

namespace {

// One big-values region: pairs from `line` to `end` with one table. False for an undefined table.
bool DecodePairs(CBitStream& bits, uint32_t tableSelect, uint32_t& line, uint32_t end, int32_t* values)
{
    // An empty or inverted region leaves `line` where it is.
    if (line >= end) {
        return true;
    }
    const HuffmanDecoders& decoders = GetHuffmanDecoders();
    if (tableSelect == 0) {
        // Table 0 makes the region all zeros and consumes no bits.
        std::fill(values + line, values + end, 0);
        line = end;
        return true;
    }
    const CHuffmanTable* table = decoders.pairs[tableSelect];
    if (table == nullptr) {
        return false;
    }
    const uint32_t linbits = decoders.linbits[tableSelect];
    // One peek serves a whole pair: code word (at most 19 bits), two escapes of at most 13 bits
    // and two signs stay within the 57 bits a peek guarantees.
    auto value = [&](uint64_t word, uint32_t& used, int32_t magnitude) {
        if (linbits != 0 && magnitude == 15) {
            // The escape bits are added to 15 as an unsigned number; for example, linbits 4 with
            // the bits 0101 gives 20.
            magnitude += static_cast<int32_t>((word << used) >> (64 - linbits));
            used += linbits;
        }
        if (magnitude != 0) {
            // The sign bit comes after the value and any escape bits, and a 1 makes the value
            // negative.
            const bool negative = ((word << used) >> 63) != 0;
            ++used;
            return negative ? -magnitude : magnitude;
        }
        return magnitude;
    };
    for (; line < end; line += 2) {
        const uint64_t word = bits.PeekWord();
        uint32_t used = 0;
        const uint32_t pair = table->DecodeWord(word, used);
        values[line] = value(word, used, static_cast<int32_t>(pair >> 4));
        values[line + 1] = value(word, used, static_cast<int32_t>(pair & 15));
        bits.SkipBits(used);
    }
    return true;
}

} // namespace

bool CHuffmanDecoder::DecodeSpectrum(CBitStream& bits, const Mp3GranuleInfo& info, const uint32_t regionEnds[3],
                                     uint64_t endBit, int32_t values[576], uint32_t& nonZeroEnd)
{
    uint32_t line = 0;
    for (int region = 0; region < 3; ++region) {
        // Region ends are capped at 576 so that a big_values count that is too large cannot write
        // past `values`.
        if (!DecodePairs(bits, info.tableSelect[region], line, std::min<uint32_t>(regionEnds[region], 576), values)) {
            std::memset(values, 0, 576 * sizeof(int32_t));
            nonZeroEnd = 0;
            // Moving to endBit even on failure keeps the next granule's part 2/3 aligned.
            bits.SetReadPosition(endBit);
            return false;
        }
    }

    // Only the low bit of count1table_select is used, and it picks one of the two quadruple
    // tables.
    const CHuffmanTable& quads = *GetHuffmanDecoders().quads[info.count1TableSelect & 1];
    while (line + 4 <= 576 && bits.ReadPosition() < endBit) {
        const uint64_t word = bits.PeekWord();
        uint32_t used = 0;
        const uint32_t pattern = quads.DecodeWord(word, used);
        int32_t quad[4];
        for (int i = 0; i < 4; ++i) {
            // The pattern bits are taken from the top down as v w x y, and each set bit takes a
            // sign bit. Example: pattern 1010 sets lines line and line + 2 to ±1.
            quad[i] = static_cast<int32_t>((pattern >> (3 - i)) & 1);
            if (quad[i] != 0) {
                quad[i] = ((word << used) >> 63) != 0 ? -1 : 1;
                ++used;
            }
        }
        bits.SkipBits(used);
        if (bits.ReadPosition() > endBit) {
            break; // a quadruple that overruns part 2/3 is dropped
        }
        std::memcpy(values + line, quad, sizeof(quad));
        line += 4;
    }
    std::fill(values + line, values + 576, 0);
    while (line > 0 && values[line - 1] == 0) {
        --line;
    }
    nonZeroEnd = line;
    bits.SetReadPosition(endBit);
    return true;
}
