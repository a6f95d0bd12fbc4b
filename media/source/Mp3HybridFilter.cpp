// The hybrid filter bank of one granule and channel: short-block reordering, alias reduction,
// IMDCT with the block type's window, overlap-add with the previous granule and frequency
// inversion of the odd subbands (ISO/IEC 11172-3 2.4.3.4.10).

#include "Mp3Huffman.h"

#include <algorithm>
#include <cstring>

namespace {

// The 36 outputs of the long IMDCT come from 18: y[17 - i] = -y[i] for i < 9 and
// y[53 - i] = y[i] for 18 <= i < 27.
void ImdctLong(const Mp3ComputedTables& tables, uint32_t blockType, const float* in, float out[36])
{
    // Accumulates the 18-point transform row by row from the precomputed table, 18 by 18
    // multiplications.
    float half[18] = {};
    for (int k = 0; k < 18; ++k) {
        const float x = in[k];
        const float* row = tables.imdctHalf[k];
        for (int j = 0; j < 18; ++j) {
            half[j] += x * row[j];
        }
    }
    // Chosen by block type 0 to 3; long subbands of a short mixed block come in as type 0.
    const float* window = tables.longWindows[blockType];
    for (int i = 0; i < 9; ++i) {
        out[i] = half[i] * window[i];
        // Mirror of the first quarter with sign flipped, per the symmetry above; the second half
        // mirrors without sign change.
        out[17 - i] = -half[i] * window[17 - i];
        out[18 + i] = half[9 + i] * window[18 + i];
        out[35 - i] = half[9 + i] * window[35 - i];
    }
}

// The three short windows of one subband (values interleaved by window) overlapped into 36.
void ImdctShort(const Mp3ComputedTables& tables, const float* in, float out[36])
{
    // Cleared first because the three windows are added into overlapping ranges.
    std::fill(out, out + 36, 0.0f);
    for (int w = 0; w < 3; ++w) {
        float window[12] = {};
        for (int k = 0; k < 6; ++k) {
            // The subband's values are line-interleaved by window after reordering, so window w's
            // k-th value sits at 3k + w.
            const float x = in[3 * k + w];
            for (int i = 0; i < 12; ++i) {
                window[i] += x * tables.imdctShort[k][i];
            }
        }
        for (int i = 0; i < 12; ++i) {
            // Window w lands at outputs 6 + 6w to 17 + 6w, overlapping its neighbour by six;
            // outputs 0-5 and 30-35 stay zero.
            out[6 + 6 * w + i] += window[i];
        }
    }
}

} // namespace

// Turns each short band from window-major order (all of window 0, then 1, then 2) into
// line-interleaved order: with width 4, xr[base + w*4 + k] moves to base + 3k + w.
void CMp3Huffman::ReorderShortBlocks(uint32_t ch, uint32_t firstBand)
{
    float* xr = m_spectrum[ch];
    const uint32_t start = 3u * m_bands->shortEdges[firstBand];
    float reordered[576];
    for (uint32_t sfb = firstBand; sfb < 13; ++sfb) {
        const uint32_t base = 3u * m_bands->shortEdges[sfb];
        const uint32_t width = m_bands->shortEdges[sfb + 1] - m_bands->shortEdges[sfb];
        for (uint32_t w = 0; w < 3; ++w) {
            for (uint32_t k = 0; k < width; ++k) {
                reordered[base + 3 * k + w] = xr[base + w * width + k];
            }
        }
    }
    // Copies back only from the first reordered band, so the long part of a mixed block keeps its
    // values.
    std::memcpy(xr + start, reordered + start, (576 - start) * sizeof(float));
}

void CMp3Huffman::HybridFilter(uint32_t gr, uint32_t ch)
{
    const Mp3ComputedTables& tables = GetMp3Tables();
    const Mp3GranuleInfo& info = m_sideInfo.granules[gr][ch];
    float* xr = m_spectrum[ch];
    uint32_t nonZeroEnd = m_nonZeroEnd[ch];

    const bool isShort = info.IsShort();
    uint32_t longSubbands = 32;
    // One alias boundary per subband that holds non-zero lines, at most 31: a non-zero end of 200
    // gives 217 / 18 = 12 boundaries.
    uint32_t aliasBoundaries = std::min<uint32_t>(31, (nonZeroEnd + 17) / 18);
    if (isShort) {
        // Short blocks get alias reduction only between the long subbands of a mixed block (one
        // boundary for two subbands); pure short blocks get none.
        longSubbands = info.mixedBlock ? (IsLowest8k() ? 4 : 2) : 0;
        aliasBoundaries = info.mixedBlock ? longSubbands - 1 : 0;
        const uint32_t firstBand = info.mixedBlock ? 3 : 0;
        if (nonZeroEnd > 3u * m_bands->shortEdges[firstBand]) {
            ReorderShortBlocks(ch, firstBand);
            // Reordering moves values within their band: the end rounds up to a band edge.
            uint32_t sfb = firstBand;
            // Finds the band holding the old end and moves the end to that band's upper edge,
            // capped at band 13's edge.
            while (sfb < 13 && 3u * m_bands->shortEdges[sfb + 1] < nonZeroEnd) {
                ++sfb;
            }
            nonZeroEnd = 3u * m_bands->shortEdges[std::min<uint32_t>(sfb + 1, 13)];
        }
    }

    // Each boundary mixes eight line pairs mirrored around it: lower walks down from the last line
    // of subband sb - 1, upper walks up from the first line of sb.
    for (uint32_t sb = 1; sb <= aliasBoundaries; ++sb) {
        float* lower = xr + 18 * sb - 1;
        float* upper = xr + 18 * sb;
        for (int i = 0; i < 8; ++i) {
            const float a = lower[-i];
            const float b = upper[i];
            lower[-i] = a * tables.aliasCs[i] - b * tables.aliasCa[i];
            upper[i] = b * tables.aliasCs[i] + a * tables.aliasCa[i];
        }
    }

    // Subbands holding non-zero lines plus one, since alias reduction can spill into the next
    // subband: an end of 200 gives 12 + 1 = 13.
    const uint32_t active = nonZeroEnd == 0 ? 0 : std::min<uint32_t>(32, (nonZeroEnd + 17) / 18 + 1);
    for (uint32_t sb = 0; sb < 32; ++sb) {
        float* overlap = m_overlap[ch][sb];
        if (sb < active) {
            float z[36];
            if (sb < longSubbands) {
                ImdctLong(tables, isShort ? 0 : info.blockType, xr + 18 * sb, z);
            } else {
                ImdctShort(tables, xr + 18 * sb, z);
            }
            // The first IMDCT half plus the stored tail is output; the second half becomes the
            // tail for the next granule.
            for (int i = 0; i < 18; ++i) {
                m_subbandSamples[i][sb] = z[i] + overlap[i];
                overlap[i] = z[18 + i];
            }
        } else {
            // A zero input transforms to zero, so an inactive subband outputs only the previous
            // tail and clears it.
            for (int i = 0; i < 18; ++i) {
                m_subbandSamples[i][sb] = overlap[i];
                overlap[i] = 0.0f;
            }
        }
        // Frequency inversion: odd time samples of odd subbands change sign.
        if (sb & 1) {
            for (int i = 1; i < 18; i += 2) {
                m_subbandSamples[i][sb] = -m_subbandSamples[i][sb];
            }
        }
    }
}
