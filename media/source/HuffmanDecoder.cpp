#include "HuffmanDecoder.h"

#include "HuffmanTable.h"
#include "Mp3SideInfo.h"

#include <algorithm>
#include <cstring>

namespace {

int32_t ReadSigned(CBitStream& bits, int32_t magnitude)
{
    if (magnitude != 0 && bits.ReadBits(1) != 0) {
        return -magnitude;
    }
    return magnitude;
}

// One big-values region: pairs from `line` to `end` with one table. False for an undefined table.
bool DecodePairs(CBitStream& bits, uint32_t tableSelect, uint32_t& line, uint32_t end, int32_t* values)
{
    if (line >= end) {
        return true;
    }
    const HuffmanDecoders& decoders = GetHuffmanDecoders();
    if (tableSelect == 0) {
        std::fill(values + line, values + end, 0);
        line = end;
        return true;
    }
    const CHuffmanTable* table = decoders.pairs[tableSelect];
    if (table == nullptr) {
        return false;
    }
    const uint32_t linbits = decoders.linbits[tableSelect];
    for (; line < end; line += 2) {
        const uint32_t pair = table->Decode(bits);
        int32_t x = static_cast<int32_t>(pair >> 4);
        int32_t y = static_cast<int32_t>(pair & 15);
        if (linbits != 0 && x == 15) {
            x += static_cast<int32_t>(bits.ReadBits(linbits));
        }
        x = ReadSigned(bits, x);
        if (linbits != 0 && y == 15) {
            y += static_cast<int32_t>(bits.ReadBits(linbits));
        }
        y = ReadSigned(bits, y);
        values[line] = x;
        values[line + 1] = y;
    }
    return true;
}

} // namespace

bool CHuffmanDecoder::DecodeSpectrum(CBitStream& bits, const Mp3GranuleInfo& info, const uint32_t regionEnds[3],
                                     uint64_t endBit, int32_t values[576], uint32_t& nonZeroEnd)
{
    uint32_t line = 0;
    for (int region = 0; region < 3; ++region) {
        if (!DecodePairs(bits, info.tableSelect[region], line, std::min<uint32_t>(regionEnds[region], 576), values)) {
            std::memset(values, 0, 576 * sizeof(int32_t));
            nonZeroEnd = 0;
            bits.SetReadPosition(endBit);
            return false;
        }
    }

    const CHuffmanTable& quads = *GetHuffmanDecoders().quads[info.count1TableSelect & 1];
    while (line + 4 <= 576 && bits.ReadPosition() < endBit) {
        const uint32_t pattern = quads.Decode(bits);
        int32_t quad[4];
        for (int i = 0; i < 4; ++i) {
            quad[i] = ReadSigned(bits, static_cast<int32_t>((pattern >> (3 - i)) & 1));
        }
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
