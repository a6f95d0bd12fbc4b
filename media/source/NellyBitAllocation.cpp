// The bit allocation both sides of the codec run over the 23 band exponents: a fixed-point
// search for the offset that spends exactly 198 bits on the 124 coefficients of a half.
// Offsets and their sums are 16-bit values and the rest 32-bit, wrapped explicitly.

#include "media/NellyCodec.h"
#include "media/SampleClamp.h"

#include <algorithm>
#include <cstdlib>

namespace {

constexpr int32_t kOffsetScale = 4228; // 1/124 in fixed point, shift 19
constexpr int32_t kMaxPasses = 20;

int16_t ToInt16(int32_t value)
{
    return static_cast<int16_t>(value); // modular since C++20
}

// Shifts left for a non-negative count, arithmetically right for a negative one; 32-bit wrap.
int32_t ShiftBy(int32_t value, int32_t count)
{
    if (count >= 32 || count <= -32) {
        return count > 0 ? 0 : (value < 0 ? -1 : 0);
    }
    if (count >= 0) {
        return static_cast<int32_t>(static_cast<uint32_t>(value) << count);
    }
    return value >> -count;
}

// Doublings that bring a value to magnitude 2^30 (positive values while below 2^30, negative
// ones while above -2^30); 31 for 0. `value` is left normalised.
int32_t Normalize(int32_t& value)
{
    if (value == 0) {
        return 31;
    }
    int32_t doublings = 0;
    if (value > 0) {
        while (value < (1 << 30)) {
            value = ShiftBy(value, 1);
            ++doublings;
        }
    } else {
        while (value > -(1 << 30)) {
            value = ShiftBy(value, 1);
            ++doublings;
        }
    }
    return doublings;
}

int32_t BitsFor(int32_t scaled, int32_t offset, int32_t shift)
{
    if (scaled < offset) {
        return 0;
    }
    return std::min<int32_t>(6, ShiftBy(scaled - offset + ShiftBy(1, shift - 1), -shift));
}

int32_t CountBits(const int16_t* scaled, int32_t offset, int32_t shift)
{
    int32_t total = 0;
    for (int k = 0; k < kNellyCodedCoefficients; ++k) {
        total += BitsFor(scaled[k], offset, shift);
    }
    return total;
}

struct Trial {
    int32_t offset;
    int32_t bits;
};

// Walks the offset in fixed steps until the count crosses 198, then bisects.
Trial SearchOffset(const int16_t* scaled, int32_t shift, int32_t startOffset)
{
    Trial current{startOffset, CountBits(scaled, startOffset, shift)};
    if (current.bits == kNellyHalfBits) {
        return current;
    }
    int32_t delta = ToInt16(current.bits - kNellyHalfBits);
    int32_t doublings = 0;
    while (delta < 16384 && delta >= -16384) {
        delta = ToInt16(delta * 2);
        ++doublings;
    }
    const int32_t step = ToInt16(ShiftBy((delta * kOffsetScale) >> 15, shift - 4 - doublings));

    Trial previous = current;
    int32_t passes = 1;
    do {
        previous = current;
        current.offset = ToInt16(current.offset + step);
        current.bits = CountBits(scaled, current.offset, shift);
        ++passes;
    } while ((current.bits - kNellyHalfBits) * (previous.bits - kNellyHalfBits) > 0 && passes < kMaxPasses);
    if (current.bits == kNellyHalfBits) {
        return current;
    }

    Trial big = current.bits > kNellyHalfBits ? current : previous;
    Trial small = current.bits > kNellyHalfBits ? previous : current;
    while (passes < kMaxPasses) {
        const int32_t middle = ToInt16((small.offset + big.offset) >> 1);
        const Trial trial{middle, CountBits(scaled, middle, shift)};
        ++passes;
        if (trial.bits <= kNellyHalfBits) {
            small = trial;
        } else {
            big = trial;
        }
        if (trial.bits == kNellyHalfBits) {
            break;
        }
    }
    return std::abs(big.bits - kNellyHalfBits) < std::abs(small.bits - kNellyHalfBits) ? big : small;
}

} // namespace

int32_t NellyBitAllocation(const float* exponents, int32_t* bits)
{
    float largest = 0.0f;
    for (int k = 0; k < kNellyCodedCoefficients; ++k) {
        largest = std::max(largest, exponents[k]);
    }
    int32_t normalizedLargest = SaturatingTruncate<int32_t>(largest);
    const int32_t headroom = Normalize(normalizedLargest);

    int16_t scaled[kNellyCodedCoefficients];
    int32_t sum = 0;
    for (int k = 0; k < kNellyCodedCoefficients; ++k) {
        const int16_t shifted = ToInt16(ShiftBy(SaturatingTruncate<int32_t>(exponents[k]), headroom - 16));
        scaled[k] = ToInt16((3 * shifted) >> 2);
        sum += scaled[k];
    }

    const int32_t shift = headroom - 5;
    sum = static_cast<int32_t>(static_cast<uint32_t>(sum) + static_cast<uint32_t>(ShiftBy(-kNellyHalfBits, shift)));
    int32_t normalizedSum = sum;
    const int32_t sumShift = shift + Normalize(normalizedSum);
    int32_t offset = ((normalizedSum >> 16) * kOffsetScale) >> 15;
    offset = ToInt16(ShiftBy(offset, shift - sumShift + 12));

    const Trial chosen = SearchOffset(scaled, shift, offset);
    int32_t total = 0;
    for (int k = 0; k < kNellyCodedCoefficients; ++k) {
        bits[k] = BitsFor(scaled[k], chosen.offset, shift);
        total += bits[k];
    }
    if (total > kNellyHalfBits) {
        int32_t running = 0;
        int k = 0;
        for (; k < kNellyCodedCoefficients && running < kNellyHalfBits; ++k) {
            running += bits[k];
        }
        bits[k - 1] -= running - kNellyHalfBits;
        for (; k < kNellyCodedCoefficients; ++k) {
            bits[k] = 0;
        }
        total = kNellyHalfBits;
    }
    return kNellyHalfBits - total;
}
