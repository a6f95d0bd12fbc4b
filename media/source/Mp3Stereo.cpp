// Joint stereo: mid/side (ISO/IEC 11172-3 2.4.3.4.9.2) and intensity stereo (2.4.3.4.9.3, and
// ISO/IEC 13818-3 2.4.3.2 for the lower sampling frequencies). Works on the spectrum in band
// order, before the short blocks are reordered.

#include "Mp3Huffman.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr float kInverseRoot2 = 0.70710678118654752f;
// In MPEG-1 the intensity position 7 marks a band that is not intensity coded.
constexpr uint32_t kMpeg1IllegalPosition = 7;

} // namespace

bool CMp3Huffman::ProcessStereo(uint32_t gr)
{
    const bool intensity = (m_header.modeExtension & 1) != 0;
    // Both channels take the larger end, since intensity copies left into right and mid/side mixes
    // both; the filter bank then processes the union.
    const uint32_t end = std::max(m_nonZeroEnd[0], m_nonZeroEnd[1]);
    if (intensity) {
        if (!ProcessIntensityStereo(gr)) {
            return false;
        }
    } else if ((m_header.modeExtension & 2) != 0) {
        StereoBand(0, end, false, 0, 0);
    }
    m_nonZeroEnd[0] = m_nonZeroEnd[1] = end;
    return true;
}

bool CMp3Huffman::StereoBand(uint32_t first, uint32_t count, bool intensity, uint32_t position, uint32_t illegalPosition)
{
    float* left = m_spectrum[0] + first;
    float* right = m_spectrum[1] + first;
    // A band not intensity coded, or marked by the illegal position, falls through to mid/side if
    // enabled, else stays unchanged.
    if (intensity && position != illegalPosition) {
        float kl = 1.0f;
        float kr = 1.0f;
        const Mp3ComputedTables& tables = GetMp3Tables();
        if (m_header.IsMpeg1()) {
            if (position > 6) {
                return false; // an intensity position the standard does not define
            }
            kl = tables.intensityLeft[position];
            kr = tables.intensityRight[position];
        } else {
            // The low bit of the right channel's scalefacCompress selects the intensity scale for
            // the lower sampling frequencies.
            const uint32_t scale = m_sideInfo.granules[0][1].scalefacCompress & 1;
            if (position > 31) {
                return false;
            }
            // Odd positions scale the left channel and even ones the right, the other staying at
            // 1: position 3 takes kl from entry 2.
            if (position & 1) {
                kl = tables.lowRateIntensity[scale][(position + 1) / 2];
            } else {
                kr = tables.lowRateIntensity[scale][position / 2];
            }
        }
        // The right channel's own values in an intensity band are replaced by scaled left values.
        for (uint32_t i = 0; i < count; ++i) {
            const float value = left[i];
            left[i] = value * kl;
            right[i] = value * kr;
        }
        return true;
    }
    if ((m_header.modeExtension & 2) != 0) {
        for (uint32_t i = 0; i < count; ++i) {
            const float mid = left[i];
            const float side = right[i];
            left[i] = (mid + side) * kInverseRoot2;
            right[i] = (mid - side) * kInverseRoot2;
        }
    }
    return true;
}

bool CMp3Huffman::ProcessIntensityStereo(uint32_t gr)
{
    const Mp3GranuleInfo& right = m_sideInfo.granules[gr][1];
    const Scalefactors& sf = m_scalefactors[1];
    const bool mpeg1 = m_header.IsMpeg1();
    const float* rightSpectrum = m_spectrum[1];
    // MPEG-1 uses the fixed marker; lower sampling frequencies use the per-band markers set by
    // ReadLowRateScalefactors.
    auto illegalLong = [&](uint32_t sfb) { return mpeg1 ? kMpeg1IllegalPosition : m_intensityIllegalLong[sfb]; };
    auto illegalShort = [&](uint32_t sfb) { return mpeg1 ? kMpeg1IllegalPosition : m_intensityIllegalShort[sfb]; };

    // Long bands from `bound` up are intensity coded; band 21 takes the position of band 20.
    auto longBands = [&](uint32_t bandCount, uint32_t bound) {
        for (uint32_t sfb = 0; sfb < bandCount; ++sfb) {
            const uint32_t start = m_bands->longEdges[sfb];
            const uint32_t count = m_bands->longEdges[sfb + 1] - start;
            const uint32_t positionBand = std::min<uint32_t>(sfb, 20);
            if (!StereoBand(start, count, sfb >= bound, sf.longBands[positionBand], illegalLong(positionBand))) {
                return false;
            }
        }
        return true;
    };
    // Answers the first band starting at or after line, the first band wholly above the right
    // channel's non-zero lines, or bandCount if none.
    auto firstLongBandFrom = [&](uint32_t line, uint32_t bandCount) {
        uint32_t sfb = 0;
        while (sfb < bandCount && m_bands->longEdges[sfb] < line) {
            ++sfb;
        }
        return sfb;
    };

    if (!right.IsShort()) {
        return longBands(22, firstLongBandFrom(m_nonZeroEnd[1], 22));
    }

    const uint32_t firstShort = right.mixedBlock ? 3 : 0;
    // Per window, the highest short band where the right channel still has non-zero lines; -1 when
    // it has none.
    int32_t lastNonZeroBand[3] = {-1, -1, -1};
    bool shortNonZero = false;
    for (uint32_t sfb = firstShort; sfb < 13; ++sfb) {
        const uint32_t width = m_bands->shortEdges[sfb + 1] - m_bands->shortEdges[sfb];
        for (uint32_t w = 0; w < 3; ++w) {
            // Band order before reordering: window w of band sfb starts at 3 * edge + w * width.
            const float* lines = rightSpectrum + 3 * m_bands->shortEdges[sfb] + w * width;
            if (std::any_of(lines, lines + width, [](float v) { return v != 0.0f; })) {
                lastNonZeroBand[w] = static_cast<int32_t>(sfb);
                shortNonZero = true;
            }
        }
    }
    if (right.mixedBlock) {
        const uint32_t longCount = LongBandsOfMixedBlock();
        // Any non-zero short value in the right channel keeps the whole long part of a mixed block
        // off intensity.
        const uint32_t bound = shortNonZero ? longCount : firstLongBandFrom(m_nonZeroEnd[1], longCount);
        if (!longBands(longCount, bound)) {
            return false;
        }
    }
    for (uint32_t sfb = firstShort; sfb < 13; ++sfb) {
        const uint32_t width = m_bands->shortEdges[sfb + 1] - m_bands->shortEdges[sfb];
        // Band 12 has no scale factor of its own and borrows band 11's position.
        const uint32_t positionBand = std::min<uint32_t>(sfb, 11);
        for (uint32_t w = 0; w < 3; ++w) {
            // Only bands above the last non-zero band of the same window are intensity coded.
            const bool coded = static_cast<int32_t>(sfb) > lastNonZeroBand[w];
            if (!StereoBand(3 * m_bands->shortEdges[sfb] + w * width, width, coded, sf.shortBands[positionBand][w],
                            illegalShort(positionBand))) {
                return false;
            }
        }
    }
    return true;
}
