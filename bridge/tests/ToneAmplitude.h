#pragma once
// The amplitude of one frequency in 16-bit samples (Goertzel over all of them), for tests that
// look for tones in decoded audio.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace NsBridgeTest {

inline double AmplitudeAt(const std::vector<int16_t>& samples, double frequency, double rate)
{
    const double coefficient = 2 * std::cos(2 * M_PI * frequency / rate);
    double previous = 0;
    double beforePrevious = 0;
    for (int16_t sample : samples) {
        const double current = sample + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
    }
    const double power = previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
    return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(samples.size());
}

} // namespace NsBridgeTest
