// Scale factors (part 2 of a granule and channel): ISO/IEC 11172-3 2.4.1.7 with scfsi reuse for
// MPEG-1, the scale-factor partitions of ISO/IEC 13818-3 2.4.3.2 for the lower sampling
// frequencies.

#include "Mp3Huffman.h"

#include <cstring>

// The bit count answered is the part 2 length, which DecodeChannel checks against part23Length.
uint32_t CMp3Huffman::ReadScalefactors(uint32_t gr, uint32_t ch)
{
    return m_header.IsMpeg1() ? ReadMpeg1Scalefactors(gr, ch) : ReadLowRateScalefactors(ch);
}

uint32_t CMp3Huffman::ReadMpeg1Scalefactors(uint32_t gr, uint32_t ch)
{
    const Mp3GranuleInfo& info = m_sideInfo.granules[gr][ch];
    Scalefactors& sf = m_scalefactors[ch];
    // Only the low four bits of scalefacCompress select the two lengths.
    const uint32_t slen1 = kScalefactorLengths[0][info.scalefacCompress & 15];
    const uint32_t slen2 = kScalefactorLengths[1][info.scalefacCompress & 15];
    uint32_t bits = 0;
    // Every read adds its length to bits, zero-length reads included, so the total matches what
    // the reservoir consumed.
    auto read = [&](uint32_t length) {
        bits += length;
        return static_cast<uint8_t>(m_reservoir.ReadBits(length));
    };

    if (info.IsShort()) {
        uint32_t firstShort = 0;
        if (info.mixedBlock) {
            // A mixed block first carries eight long-band scale factors at slen1, after which
            // short bands start at band 3.
            for (uint32_t sfb = 0; sfb < 8; ++sfb) {
                sf.longBands[sfb] = read(slen1);
            }
            firstShort = 3;
        }
        for (uint32_t sfb = firstShort; sfb < 12; ++sfb) {
            for (uint32_t w = 0; w < 3; ++w) {
                // Short bands 0-5 use slen1 and bands 6-11 use slen2, three values per band, one
                // per window.
                sf.shortBands[sfb][w] = read(sfb < 6 ? slen1 : slen2);
            }
        }
        // Band 12 carries no scale factor and scales with zero.
        sf.shortBands[12][0] = sf.shortBands[12][1] = sf.shortBands[12][2] = 0;
        return bits;
    }

    // Band groups 0-5, 6-10, 11-15 and 16-20; granule 1 keeps granule 0's values where scfsi says so.
    static constexpr uint32_t kGroupStart[5] = {0, 6, 11, 16, 21};
    for (uint32_t group = 0; group < 4; ++group) {
        // Skipping leaves granule 0's values in place, since m_scalefactors[ch] is not cleared
        // between the granules of a frame.
        if (gr == 1 && m_sideInfo.scfsi[ch][group] != 0) {
            continue;
        }
        for (uint32_t sfb = kGroupStart[group]; sfb < kGroupStart[group + 1]; ++sfb) {
            sf.longBands[sfb] = read(group < 2 ? slen1 : slen2);
        }
    }
    // Band 21 carries no scale factor.
    sf.longBands[21] = 0;
    return bits;
}

uint32_t CMp3Huffman::ReadLowRateScalefactors(uint32_t ch)
{
    // The lower sampling frequencies have one granule, so granule 0 is always the one read; it is
    // non-const because preflag may be set below.
    Mp3GranuleInfo& info = m_sideInfo.granules[0][ch];
    Scalefactors& sf = m_scalefactors[ch];
    // The right channel of an intensity-coded frame splits scalefacCompress differently, after
    // halving it.
    const bool intensityChannel = ch == 1 && m_header.mode == 1 && (m_header.modeExtension & 1) != 0;
    uint32_t compress = info.scalefacCompress;
    uint32_t slen[4] = {};
    uint32_t table = 0;
    if (!intensityChannel) {
        // Up to 400, the value splits into four lengths: 300 gives 18 / 5 = 3, 18 % 5 = 3, 12 >> 2
        // = 3 and 0.
        if (compress < 400) {
            slen[0] = (compress >> 4) / 5;
            slen[1] = (compress >> 4) % 5;
            slen[2] = (compress & 15) >> 2;
            slen[3] = compress & 3;
            table = 0;
        } else if (compress < 500) {
            compress -= 400;
            slen[0] = (compress >> 2) / 5;
            slen[1] = (compress >> 2) % 5;
            slen[2] = compress & 3;
            table = 1;
        } else {
            compress -= 500;
            slen[0] = compress / 3;
            slen[1] = compress % 3;
            // This range implies preflag, which Requantize then applies through the pretab.
            info.preflag = true;
            table = 2;
        }
    } else {
        // Halving drops the low bit that StereoBand reads as the intensity scale: 200 gives 100,
        // so lengths 2, 4 and 4.
        compress >>= 1;
        if (compress < 180) {
            slen[0] = compress / 36;
            slen[1] = (compress % 36) / 6;
            slen[2] = (compress % 36) % 6;
            table = 3;
        } else if (compress < 244) {
            compress -= 180;
            slen[0] = (compress & 63) >> 4;
            slen[1] = (compress & 15) >> 2;
            slen[2] = compress & 3;
            table = 4;
        } else {
            compress -= 244;
            slen[0] = compress / 3;
            slen[1] = compress % 3;
            table = 5;
        }
    }

    // kind 0 is long, 1 short, 2 mixed; it picks the partition sizes together with table.
    const uint32_t kind = info.IsShort() ? (info.mixedBlock ? 2 : 1) : 0;
    uint8_t values[39] = {};
    uint8_t illegal[39] = {};
    uint32_t count = 0;
    uint32_t bits = 0;
    for (uint32_t part = 0; part < 4; ++part) {
        for (uint32_t i = 0; i < kLowRatePartitions[table][kind][part]; ++i) {
            values[count] = static_cast<uint8_t>(m_reservoir.ReadBits(slen[part]));
            // The highest value a length can hold marks a band not intensity coded: slen 3 gives
            // 7, slen 0 gives 0.
            illegal[count] = static_cast<uint8_t>((1u << slen[part]) - 1);
            ++count;
            bits += slen[part];
        }
    }

    // Cleared so that bands with no transmitted value scale with zero.
    std::memset(&sf, 0, sizeof(sf));
    if (kind == 0) {
        for (uint32_t sfb = 0; sfb < 21; ++sfb) {
            sf.longBands[sfb] = values[sfb];
            m_intensityIllegalLong[sfb] = illegal[sfb];
        }
        // Band 21 takes band 20's marker, matching the position band it borrows in intensity
        // stereo.
        m_intensityIllegalLong[21] = m_intensityIllegalLong[20];
        return bits;
    }
    uint32_t next = 0;
    uint32_t firstShort = 0;
    if (kind == 2) {
        // Mixed blocks take six long bands here, before short bands from band 3.
        for (uint32_t sfb = 0; sfb < 6; ++sfb, ++next) {
            sf.longBands[sfb] = values[next];
            m_intensityIllegalLong[sfb] = illegal[next];
        }
        firstShort = 3;
    }
    for (uint32_t sfb = firstShort; sfb < 12; ++sfb) {
        for (uint32_t w = 0; w < 3; ++w, ++next) {
            sf.shortBands[sfb][w] = values[next];
        }
        // Each short band's marker comes from its last value, the window 2 slot.
        m_intensityIllegalShort[sfb] = illegal[next - 1];
    }
    m_intensityIllegalShort[12] = m_intensityIllegalShort[11];
    return bits;
}
