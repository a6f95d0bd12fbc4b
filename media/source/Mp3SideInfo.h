#pragma once
// The side information of a Layer III frame: where its main data begins and, per granule and
// channel, how the spectrum is coded.

#include "BitStream.h"
#include "MpegHeader.h"

#include <cstdint>

struct Mp3GranuleInfo {
    uint32_t part23Length = 0; // bits of scale factors and Huffman data
    uint32_t bigValues = 0;
    uint32_t globalGain = 0;
    uint32_t scalefacCompress = 0;
    bool windowSwitching = false;
    uint32_t blockType = 0; // 0 normal, 1 start, 2 short, 3 stop
    bool mixedBlock = false;
    uint32_t tableSelect[3] = {};
    uint32_t subblockGain[3] = {};
    uint32_t region0Count = 0;
    uint32_t region1Count = 0;
    bool preflag = false;
    uint32_t scalefacScale = 0;
    uint32_t count1TableSelect = 0;

    bool IsShort() const { return windowSwitching && blockType == 2; }
};

struct Mp3SideInfo {
    uint32_t mainDataBegin = 0; // bytes before this frame's own main data
    uint32_t privateBits = 0;
    uint32_t scfsi[2][4] = {};  // MPEG-1: scale factors of granule 0 reused by granule 1, per band group
    Mp3GranuleInfo granules[2][2]; // [granule][channel]
};

// Bytes of side information: 17 or 32 (MPEG-1 mono, stereo), 9 or 17 (lower sampling frequencies).
uint32_t Mp3SideInfoBytes(const CMpegHeader& header);

// CRC-16 of the standard (polynomial 0x8005) over `count` bytes read from `bits`, continuing `crc`.
uint16_t Mp3Crc16(uint16_t crc, CBitStream& bits, uint32_t count);

// Reads the side information of the frame whose header starts at bit `frameStart` of `input`,
// leaving the read position behind it, and applies the standard's fix-ups (big_values above 288,
// window switching with block type 0). False, with `sideInfo` zeroed, when the frame's CRC does
// not match or its region counts run past the band table.
bool ReadMp3SideInfo(CBitStream& input, const CMpegHeader& header, uint64_t frameStart, Mp3SideInfo& sideInfo);
