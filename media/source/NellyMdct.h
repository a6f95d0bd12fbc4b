#pragma once
// The codec's transform pair: a 128-coefficient MDCT over 256 samples with a sine window and
// the scale 1/8. Each direction keeps 128 floats of memory between calls.

#include "media/NellyCodec.h"

inline constexpr int kNellyHalfSamples = 128;

// 128 new samples -> 128 coefficients; `state` holds the previous 128 samples.
void NellyForwardMdct(float* state, const float* samples, float* coefficients);

// 128 coefficients -> 128 output samples; `state` holds the second half of the previous
// inverse transform, which overlaps the first half of this one.
void NellyInverseMdct(float* state, const float* coefficients, float* samples);
