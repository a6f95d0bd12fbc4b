#pragma once
// Converting a computed sample value to an integer sample type: values beyond the type's range
// saturate and NaN gives 0, so no conversion is left undefined.

#include <cmath>
#include <cstdint>
#include <limits>

// Truncates toward zero.
template <typename T>
T SaturatingTruncate(double value)
{
    constexpr double lowest = static_cast<double>(std::numeric_limits<T>::min());
    constexpr double highest = static_cast<double>(std::numeric_limits<T>::max());
    if (std::isnan(value)) {
        return 0;
    }
    if (value <= lowest) {
        return std::numeric_limits<T>::min();
    }
    if (value >= highest) {
        return std::numeric_limits<T>::max();
    }
    return static_cast<T>(value);
}

// Rounds half up (floor(x + 0.5)).
template <typename T>
T SaturatingRound(double value)
{
    return SaturatingTruncate<T>(std::floor(value + 0.5));
}
