// The polyphase synthesis filter bank (ISO/IEC 11172-3 Annex A, Figure A.2): per time slot a
// 32-point cosine matrixing into the 1024-value V vector, then the 512-tap window. V is kept as
// 16 slots of 64 values, newest first; the matrixing uses the symmetry of V:
//   V[n] = A[16 + n] (n < 16), V[16] = 0, V[n] = -A[48 - n] (16 < n < 48), V[n] = -A[n - 48] (n >= 48)
// with A[m] = sum over k of S[k] cos(m (2k + 1) pi / 64).

#include "Mp3Huffman.h"

namespace {

// out[m] = sum over k of in[k] cos(m (2k + 1) pi / 2N), by halving (even outputs from the sums,
// odd ones from the weighted differences, each a DCT of half the size).
template <int N>
[[gnu::always_inline]] inline void FastDct(const float* in, float* out, const float* factors)
{
    if constexpr (N == 1) {
        out[0] = in[0];
    } else {
        constexpr int kHalf = N / 2;
        float sums[kHalf];
        float differences[kHalf];
        for (int k = 0; k < kHalf; ++k) {
            sums[k] = in[k] + in[N - 1 - k];
            differences[k] = (in[k] - in[N - 1 - k]) * factors[k];
        }
        float even[kHalf];
        float odd[kHalf];
        FastDct<kHalf>(sums, even, factors + kHalf);
        FastDct<kHalf>(differences, odd, factors + kHalf);
        for (int m = 0; m < kHalf; ++m) {
            out[2 * m] = even[m];
            out[2 * m + 1] = odd[m] + (m + 1 < kHalf ? odd[m + 1] : 0.0f);
        }
    }
}

int16_t ToSample(float value)
{
    if (value >= 32767.0f) {
        return 32767;
    }
    if (value > -32767.0f) {
        return static_cast<int16_t>(value); // truncation toward zero
    }
    return -32767; // never -32768 (nor anything undefined, should a value not be a number)
}

} // namespace

void CMp3Huffman::Synthesize(uint32_t ch, int16_t* pcm, uint32_t stride)
{
    const Mp3ComputedTables& tables = GetMp3Tables();
    for (int t = 0; t < 18; ++t) {
        float a[32];
        FastDct<32>(m_subbandSamples[t], a, tables.dctFactors);

        uint32_t& slot = m_synthesisSlot[ch];
        slot = (slot + 15) & 15;
        float* v = m_synthesis[ch][slot];
        for (int n = 0; n < 16; ++n) {
            v[n] = a[16 + n];
        }
        v[16] = 0.0f;
        for (int n = 17; n < 48; ++n) {
            v[n] = -a[48 - n];
        }
        for (int n = 48; n < 64; ++n) {
            v[n] = -a[n - 48];
        }

        float out[32] = {};
        for (uint32_t age = 0; age < 16; ++age) {
            const float* older = m_synthesis[ch][(slot + age) & 15] + 32 * (age & 1);
            const float* window = tables.window + 32 * age;
            for (int j = 0; j < 32; ++j) {
                out[j] += window[j] * older[j];
            }
        }
        for (int j = 0; j < 32; ++j) {
            pcm[(t * 32 + j) * stride] = ToSample(out[j]);
        }
    }
}
