// Requantisation: xr = sign(v) |v|^(4/3) 2^((global_gain - 210) / 4) 2^-(scale-factor terms), with
// the gain steps taken from a 128-entry table scaled to 16-bit full scale; a band whose gain index
// falls outside the table is silent.

#include "Mp3Huffman.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Any index outside the 128 table entries yields a zero gain, which silences the band.
float GainAt(const Mp3ComputedTables& tables, int32_t index)
{
    return (index >= 0 && index < 128) ? tables.gain[index] : 0.0f;
}

void ScaleLines(const Mp3ComputedTables& tables, const int32_t* values, float* out, uint32_t count, float gain)
{
    // A zero gain fills zeros without computing the power.
    if (gain == 0.0f) {
        std::fill(out, out + count, 0.0f);
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t v = values[i];
        const uint32_t magnitude = static_cast<uint32_t>(std::abs(v));
        // Small magnitudes come from the pow43 table; larger ones compute |v| * cbrt(|v|), which
        // is |v|^(4/3): 1000 gives 1000 * 10 = 10000.
        float scaled = magnitude < 128 ? tables.pow43[magnitude]
                                       : static_cast<float>(magnitude * std::cbrt(static_cast<double>(magnitude)));
        scaled *= gain;
        out[i] = v < 0 ? -scaled : scaled;
    }
}

} // namespace

void CMp3Huffman::Requantize(uint32_t gr, uint32_t ch)
{
    const Mp3ComputedTables& tables = GetMp3Tables();
    const Mp3GranuleInfo& info = m_sideInfo.granules[gr][ch];
    const Scalefactors& sf = m_scalefactors[ch];
    float* xr = m_spectrum[ch];
    const uint32_t nonZeroEnd = m_nonZeroEnd[ch];
    // The whole spectrum is zeroed first, so lines past nonZeroEnd or past the bands handled below
    // stay silent.
    std::memset(xr, 0, sizeof(m_spectrum[ch]));

    const int32_t base = 210 - static_cast<int32_t>(info.globalGain);
    // Scale factors count 2 index steps, or 4 with scalefacScale set: globalGain 150 and scale
    // factor 2 with scalefacScale 0 give 60 + 4 = 64.
    const uint32_t shift = 1 + info.scalefacScale;
    const bool isShort = info.IsShort();
    // Long lines end at 576 for long blocks, at the edge after 8 (or 6) long bands for mixed
    // blocks, and at 0 for pure short blocks.
    const uint32_t longEnd = isShort ? (info.mixedBlock ? m_bands->longEdges[LongBandsOfMixedBlock()] : 0u) : 576u;
    const uint32_t longLimit = std::min(longEnd, nonZeroEnd);

    for (uint32_t sfb = 0; sfb < 22 && m_bands->longEdges[sfb] < longLimit; ++sfb) {
        const uint32_t start = m_bands->longEdges[sfb];
        const uint32_t end = std::min<uint32_t>(m_bands->longEdges[sfb + 1], longLimit);
        // With preflag set, the pretab value of the band is added to its scale factor before the
        // shift.
        const uint32_t pre = info.preflag ? kPretab[sfb] : 0u;
        const int32_t index = base + static_cast<int32_t>((sf.longBands[sfb] + pre) << shift);
        ScaleLines(tables, m_values + start, xr + start, end - start, GainAt(tables, index));
    }
    if (!isShort) {
        return;
    }
    for (uint32_t sfb = info.mixedBlock ? 3 : 0; sfb < 13; ++sfb) {
        const uint32_t width = m_bands->shortEdges[sfb + 1] - m_bands->shortEdges[sfb];
        // Each short band covers its edge range three times, once per window, so its first line is
        // three times the short-band edge.
        const uint32_t start = 3u * m_bands->shortEdges[sfb];
        if (start >= nonZeroEnd) {
            break;
        }
        for (uint32_t w = 0; w < 3; ++w) {
            // Each step of subblock gain adds 8 index steps: subblockGain 1 and scale factor 3
            // with shift 2 add 8 + 12 = 20.
            const int32_t index = base + 8 * static_cast<int32_t>(info.subblockGain[w]) +
                                  static_cast<int32_t>(sf.shortBands[sfb][w] << shift);
            const uint32_t first = start + w * width;
            ScaleLines(tables, m_values + first, xr + first, width, GainAt(tables, index));
        }
    }
}
