// Coding one block: band exponents, the bit allocation they imply, and the coefficients of the
// two halves of 128 samples.

#include "NellyBits.h"
#include "NellyMdct.h"
#include "NellyTables.h"

#include "platform/Tick.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>

namespace {

// Set by NellySetTickSource and read once for every coefficient that has no bits; null means the
// system millisecond tick.
std::atomic<NellyTickSource> g_tickSource{nullptr};

uint32_t CurrentTick()
{
    const NellyTickSource source = g_tickSource.load(std::memory_order_relaxed);
    return source != nullptr ? source() : static_cast<uint32_t>(GetTickCount64());
}

// The sign of a coefficient without bits: a hash of the millisecond tick, in 32-bit wrapping
// arithmetic with arithmetic right shifts.
bool NoiseSignIsPositive(uint32_t tick)
{
    const auto mix = [](uint32_t v) {
        return (v ^ (v << 13)) - static_cast<uint32_t>(static_cast<int32_t>(v) >> 21);
    };
    uint32_t x = mix(tick);
    x += (x * (x * x * 15731u + 789221u) - 771171059u) & 0x7FFFFFFFu;
    // The result depends only on the tick, so noise coefficients decoded within the same
    // millisecond share one sign.
    return static_cast<int32_t>(mix(x)) > 16384;
}

// What both sides derive from the 23 band exponents: per coded coefficient the gain of its
// band (the amplitude 2^(e/2048), or its inverse for the encoder) and its bits, and the
// padding that ends the first half.
struct CoefficientPlan {
    float gains[kNellyCodedCoefficients];
    int32_t bits[kNellyCodedCoefficients];
    // Bits of the half's 198 that the allocation left unspent. They are skipped on decode and
    // written as zeros on encode, after the first half only.
    int32_t padding;
};

CoefficientPlan PlanCoefficients(const float* bandExponents, bool inverseGain)
{
    CoefficientPlan plan;
    float exponents[kNellyCodedCoefficients];
    for (int band = 0; band < kNellyBands; ++band) {
        // Exponents are 1024 × log2 of a band's mean energy, so the amplitude is 2^(e/2048). For
        // example, e = 2048 gives amplitude 2, and the encoder's gain is 0.5.
        const double amplitude = std::pow(2.0, bandExponents[band] * 0.5 / 1024);
        const auto gain = static_cast<float>(inverseGain ? 1.0 / amplitude : amplitude);
        for (int k = kNellyBandStart[band]; k < kNellyBandStart[band + 1]; ++k) {
            exponents[k] = bandExponents[band];
            plan.gains[k] = gain;
        }
    }
    // The encoder passes the quantised exponents it wrote, not its targets, so both sides derive
    // identical bits and padding.
    plan.padding = NellyBitAllocation(exponents, plan.bits);
    return plan;
}

template <typename Table>
int NearestIndex(const Table& table, float value)
{
    int best = 0;
    // Only a strictly smaller squared distance replaces the best, so on a tie the lowest index
    // wins.
    float bestDistance = (table[0] - value) * (table[0] - value);
    for (int i = 1; i < static_cast<int>(std::size(table)); ++i) {
        const float distance = (table[i] - value) * (table[i] - value);
        if (distance < bestDistance) {
            best = i;
            bestDistance = distance;
        }
    }
    return best;
}

// Index among the 2^bits ascending levels nearest to x; a tie goes to the lower level.
uint32_t QuantizeCoefficient(float x, int bits)
{
    // The levels for b bits start at offset 2^b − 1 in the shared table: 1 and 2 for one bit, 3 to
    // 6 for two bits. The decoder indexes the same way.
    const float* levels = kNellyDequantTable + ((1 << bits) - 1);
    const int count = 1 << bits;
    int low = 0;
    int high = count;
    // Ends with high being the first level from index 1 on that is at or above x. Index 0 is never
    // tested, so low stays 0 for any x up to levels[1].
    while (high - low > 1) {
        const int middle = (low + high) >> 1;
        if (x <= levels[middle]) {
            high = middle;
        } else {
            low = middle;
        }
    }
    // high == count means x lies above every level, so it is clamped to the top index.
    if (high == count) {
        return static_cast<uint32_t>(count - 1);
    }
    return static_cast<uint32_t>((x - levels[low]) > (levels[high] - x) ? high : low);
}

} // namespace

void NellySetTickSource(NellyTickSource source)
{
    g_tickSource.store(source, std::memory_order_relaxed);
}

void NellyDecodeBlock(float* state, float* samples, const uint8_t* block, uint16_t& byte, uint8_t& bit,
                      uint16_t blockLength)
{
    NellyBitCursor reader(byte, bit, blockLength);
    float bandExponents[kNellyBands];
    // Block layout: a 6-bit index for the first band, then one 5-bit delta for each later band,
    // then the coefficients of both halves, with the padding after the first half. The encoder
    // writes the same order.
    bandExponents[0] = kNellyInitTable[reader.Read(block, 6)];
    for (int band = 1; band < kNellyBands; ++band) {
        bandExponents[band] = bandExponents[band - 1] + kNellyDeltaTable[reader.Read(block, 5)];
    }
    const CoefficientPlan plan = PlanCoefficients(bandExponents, false);
    for (int half = 0; half < 2; ++half) {
        // Coefficients past the coded ones stay zero; the inverse transform skips zero
        // coefficients.
        float coefficients[kNellyHalfSamples] = {};
        for (int k = 0; k < kNellyCodedCoefficients; ++k) {
            const int32_t bits = plan.bits[k];
            // Coefficients given no bits are filled with noise at the band's level instead of
            // zero.
            if (bits > 0) {
                const uint32_t index = reader.Read(block, bits);
                coefficients[k] = kNellyDequantTable[(1 << bits) - 1 + index] * plan.gains[k];
            } else {
                const float magnitude = kNellyNoiseLevel * plan.gains[k];
                coefficients[k] = NoiseSignIsPositive(CurrentTick()) ? magnitude : -magnitude;
            }
        }
        if (half == 0) {
            // Skipping the padding puts the reader where the encoder began writing the second
            // half.
            reader.Skip(block, plan.padding);
        }
        // Both halves go through the same state, so the second half overlaps the tail of the
        // first.
        NellyInverseMdct(state, coefficients, samples + half * kNellyHalfSamples);
    }
}

void NellyEncodeBlock(float* state, const float* samples, uint8_t* block, uint16_t& byte, uint8_t& bit,
                      uint16_t blockLength)
{
    float coefficients[2][kNellyHalfSamples];
    // The first call windows the previous block's second half, kept in state, against this block's
    // first half. It then stores that first half for the second call.
    NellyForwardMdct(state, samples, coefficients[0]);
    NellyForwardMdct(state, samples + kNellyHalfSamples, coefficients[1]);

    NellyBitCursor writer(byte, bit, blockLength);
    float bandExponents[kNellyBands];
    for (int band = 0; band < kNellyBands; ++band) {
        const int start = kNellyBandStart[band];
        const int end = kNellyBandStart[band + 1];
        float energy = 0.0f;
        for (int k = start; k < end; ++k) {
            energy += coefficients[0][k] * coefficients[0][k] + coefficients[1][k] * coefficients[1][k];
        }
        const float mean = energy / static_cast<float>(2 * (end - start));
        // The mean energy over both halves is floored at 1 so the logarithm is never negative. A
        // mean of 4 gives a target of 2048.
        const float logEnergy = static_cast<float>(std::log(std::max(1.0f, mean)));
        const float target = std::floor(logEnergy * 1.442695f * 1024.0f + 0.5f); // 1024 x log2
        if (band == 0) {
            // Later deltas are measured from the table value actually stored, not from the target,
            // so rounding does not build up across bands.
            const int index = NearestIndex(kNellyInitTable, target);
            writer.Write(block, 6, static_cast<uint32_t>(index));
            bandExponents[0] = kNellyInitTable[index];
        } else {
            const int index = NearestIndex(kNellyDeltaTable, target - bandExponents[band - 1]);
            writer.Write(block, 5, static_cast<uint32_t>(index));
            bandExponents[band] = bandExponents[band - 1] + kNellyDeltaTable[index];
        }
    }
    const CoefficientPlan plan = PlanCoefficients(bandExponents, true);
    for (int half = 0; half < 2; ++half) {
        for (int k = 0; k < kNellyCodedCoefficients; ++k) {
            const int32_t bits = plan.bits[k];
            if (bits > 0) {
                // Multiplying by the inverse gain brings the coefficient to the band's unit scale
                // before it is matched to a level.
                writer.Write(block, bits, QuantizeCoefficient(coefficients[half][k] * plan.gains[k], bits));
            }
        }
        if (half == 0) {
            // Zero bits fill the space the decoder skips, keeping the second half aligned.
            writer.WriteZeros(block, plan.padding);
        }
    }
}
