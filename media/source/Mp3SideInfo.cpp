/*
 * Parses the side information of a Layer III frame and, when the header says so, checks its CRC.
 * ReadMp3SideInfo first runs the CRC over header bytes and side information, then rewinds and
 * reads main_data_begin, private bits, scfsi for MPEG-1 and each granule's fields. ReadGranule
 * applies the standard's fix-ups per granule. The result is zeroed and false is answered when the
 * CRC fails or region counts exceed the long band table. In every case the read position ends
 * right after the side information.
 */
#include "Mp3SideInfo.h"

namespace {

// 576 lines per granule make at most 288 pairs.
constexpr uint32_t kMaxBigValues = 288;
constexpr uint32_t kLongBandCount = 22;

void ReadGranule(CBitStream& bits, bool mpeg1, Mp3GranuleInfo& g)
{
    g.part23Length = bits.ReadBits(12);
    g.bigValues = bits.ReadBits(9);
    g.globalGain = bits.ReadBits(8);
    // Four bits for MPEG-1, nine for the lower sampling frequencies, where ReadLowRateScalefactors
    // splits it into lengths.
    g.scalefacCompress = bits.ReadBits(mpeg1 ? 4 : 9);
    g.windowSwitching = bits.ReadBits(1) != 0;
    if (g.windowSwitching) {
        g.blockType = bits.ReadBits(2);
        g.mixedBlock = bits.ReadBits(1) != 0;
        g.tableSelect[0] = bits.ReadBits(5);
        g.tableSelect[1] = bits.ReadBits(5);
        g.tableSelect[2] = 0;
        for (uint32_t& gain : g.subblockGain) {
            gain = bits.ReadBits(3);
        }
        // Window switching implies the region counts; region1Count = 20 - region0Count makes their
        // sum plus 2 exactly 22, so the band check passes.
        g.region0Count = (g.blockType == 2 && !g.mixedBlock) ? 8 : 7;
        g.region1Count = 20 - g.region0Count;
    } else {
        for (uint32_t& table : g.tableSelect) {
            table = bits.ReadBits(5);
        }
        g.region0Count = bits.ReadBits(4);
        g.region1Count = bits.ReadBits(3);
    }
    // Lower sampling frequencies carry no preflag bit; ReadLowRateScalefactors may set it later.
    g.preflag = mpeg1 ? bits.ReadBits(1) != 0 : false;
    g.scalefacScale = bits.ReadBits(1);
    g.count1TableSelect = bits.ReadBits(1);

    // An out-of-range granule is emptied: part23Length 0 makes it contribute no scale factors or
    // Huffman data.
    if (g.bigValues > kMaxBigValues || (g.windowSwitching && g.blockType == 0)) {
        g.part23Length = 0;
        g.bigValues = 0;
        g.scalefacCompress = 0;
    }
}

} // namespace

uint32_t Mp3SideInfoBytes(const CMpegHeader& header)
{
    if (header.IsMpeg1()) {
        return header.channels == 1 ? 17 : 32;
    }
    return header.channels == 1 ? 9 : 17;
}

uint16_t Mp3Crc16(uint16_t crc, CBitStream& bits, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        crc ^= static_cast<uint16_t>(bits.ReadBits(8) << 8);
        for (int bit = 0; bit < 8; ++bit) {
            // MSB-first update, one bit at a time, eight per byte read.
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x8005) : static_cast<uint16_t>(crc << 1);
        }
    }
    return crc;
}

bool ReadMp3SideInfo(CBitStream& input, const CMpegHeader& header, uint64_t frameStart, Mp3SideInfo& sideInfo)
{
    sideInfo = Mp3SideInfo();
    const uint32_t sideInfoBytes = Mp3SideInfoBytes(header);
    const uint64_t sideInfoStart = frameStart + header.HeaderBits();
    bool crcMatches = true;
    if (header.HasCrc()) {
        // The CRC covers header bits 16-31 and then the side information, skipping the stored CRC
        // word read in between.
        input.SetReadPosition(frameStart + 16);
        uint16_t crc = Mp3Crc16(0xFFFF, input, 2);
        const uint32_t stored = input.ReadBits(16);
        crc = Mp3Crc16(crc, input, sideInfoBytes);
        crcMatches = crc == stored;
    }
    // Rewinds to the side information after the CRC pass read through it.
    input.SetReadPosition(sideInfoStart);

    const bool mpeg1 = header.IsMpeg1();
    const uint32_t channels = header.channels;
    // Nine bits for MPEG-1 let main data begin up to 511 bytes back; eight bits allow 255.
    sideInfo.mainDataBegin = input.ReadBits(mpeg1 ? 9 : 8);
    sideInfo.privateBits = input.ReadBits(mpeg1 ? (channels == 1 ? 5 : 3) : (channels == 1 ? 1 : 2));
    if (mpeg1) {
        for (uint32_t ch = 0; ch < channels; ++ch) {
            for (uint32_t& group : sideInfo.scfsi[ch]) {
                group = input.ReadBits(1);
            }
        }
    }
    bool regionsFit = true;
    const uint32_t granules = mpeg1 ? 2 : 1;
    for (uint32_t gr = 0; gr < granules; ++gr) {
        for (uint32_t ch = 0; ch < channels; ++ch) {
            Mp3GranuleInfo& g = sideInfo.granules[gr][ch];
            ReadGranule(input, mpeg1, g);
            // Keeps the long-band indices DecodeChannel computes, region0Count + 1 and
            // region0Count + region1Count + 2, at or below 22.
            if (g.region0Count + 1 > kLongBandCount || g.region0Count + g.region1Count + 2 > kLongBandCount) {
                regionsFit = false;
            }
        }
    }
    // Positions behind the side information by its byte count, whatever the reads consumed.
    input.SetReadPosition(sideInfoStart + 8 * sideInfoBytes);
    if (!crcMatches || !regionsFit) {
        sideInfo = Mp3SideInfo();
        return false;
    }
    return true;
}
