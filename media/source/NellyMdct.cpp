// Computed directly from its definition with a precomputed basis: 2 x 128 x 256 multiplies
// per block, small beside the rest of a stream's work and exact to single precision.

#include "NellyMdct.h"

#include <cmath>
#include <numbers>

namespace {

// The window spans the previous half-block and the current one.
constexpr int kWindowLength = 2 * kNellyHalfSamples;
constexpr double kScale = 1.0 / 8.0;

struct MdctBasis {
    float window[kWindowLength];
    float cosine[kNellyHalfSamples][kWindowLength];

    MdctBasis()
    {
        const double pi = std::numbers::pi;
        for (int n = 0; n < kWindowLength; ++n) {
            // Sine window: window[n] and window[n + 128] are the sine and cosine of the same
            // angle, so their squares sum to 1 across the overlap.
            window[n] = static_cast<float>(std::sin(pi * (n + 0.5) / kWindowLength));
        }
        for (int k = 0; k < kNellyHalfSamples; ++k) {
            for (int n = 0; n < kWindowLength; ++n) {
                cosine[k][n] = static_cast<float>(
                    std::cos(pi / kNellyHalfSamples * (n + 0.5 + kNellyHalfSamples / 2.0) * (k + 0.5)));
            }
        }
    }
};

const MdctBasis& Basis()
{
    // Built once on first use; the language makes concurrent first calls wait for that
    // construction.
    static const MdctBasis basis;
    return basis;
}

} // namespace

void NellyForwardMdct(float* state, const float* samples, float* coefficients)
{
    const MdctBasis& basis = Basis();
    float windowed[kWindowLength];
    for (int n = 0; n < kNellyHalfSamples; ++n) {
        // The first half of the window uses the previous call's input held in state, and the
        // second half uses the current input.
        windowed[n] = state[n] * basis.window[n];
        windowed[n + kNellyHalfSamples] = samples[n] * basis.window[n + kNellyHalfSamples];
        // The current input is kept unwindowed for the next call.
        state[n] = samples[n];
    }
    for (int k = 0; k < kNellyHalfSamples; ++k) {
        const float* row = basis.cosine[k];
        double sum = 0.0;
        for (int n = 0; n < kWindowLength; ++n) {
            sum += static_cast<double>(windowed[n]) * row[n];
        }
        coefficients[k] = static_cast<float>(sum * kScale);
    }
}

void NellyInverseMdct(float* state, const float* coefficients, float* samples)
{
    const MdctBasis& basis = Basis();
    double sums[kWindowLength] = {};
    for (int k = 0; k < kNellyHalfSamples; ++k) {
        const double c = coefficients[k];
        // Uncoded and zero coefficients add nothing, so their rows are skipped.
        if (c == 0.0) {
            continue;
        }
        const float* row = basis.cosine[k];
        for (int n = 0; n < kWindowLength; ++n) {
            sums[n] += c * row[n];
        }
    }
    for (int n = 0; n < kNellyHalfSamples; ++n) {
        // Overlap-add: the first half of this transform, windowed, plus the previous call's second
        // half, which is windowed here.
        samples[n] = static_cast<float>(kScale * (basis.window[n] * sums[n] +
                                                  static_cast<double>(basis.window[n + kNellyHalfSamples]) * state[n]));
        // The second half is stored unwindowed for the next call.
        state[n] = static_cast<float>(sums[n + kNellyHalfSamples]);
    }
}
