// The converting reads of property values: numbers held in one kind read as another.

#include "rtmp/PropertyValue.h"

#include <cfloat>
#include <cmath>
#include <limits>

namespace NsCommon::NsNumeric {

namespace {
constexpr double kTwoPow31 = 2147483648.0;
constexpr double kTwoPow63 = 9223372036854775808.0;
} // namespace

// NaN, or any value whose truncation falls outside int32_t, yields INT32_MIN. Other values
// truncate toward zero: -2.7 gives -2 and 2147483647.9 gives 2147483647.
int32_t doubleToInt32(double value)
{
    if (std::isnan(value) || value >= kTwoPow31 || value <= -kTwoPow31 - 1.0) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(value);
}

// NaN and values outside [-2^63, 2^63) give INT64_MIN. -2^63 itself is exact and passes through
// the cast.
int64_t doubleToInt64(double value)
{
    if (std::isnan(value) || value >= kTwoPow63 || value < -kTwoPow63) {
        return std::numeric_limits<int64_t>::min();
    }
    return static_cast<int64_t>(value);
}

// Wraps modulo 2^32 instead of saturating: 4294967301.0 gives 5, and -1.0 reads back as -1. NaN
// and infinities give 0.
int32_t wireDoubleToInt32(double value)
{
    if (!std::isfinite(value)) {
        return 0;
    }
    // fmod of a whole number by 2^32 is exact, so this is the low 32 bits of any magnitude.
    double low = std::fmod(std::trunc(value), 4294967296.0);
    // fmod keeps the sign of its first operand; shifting negatives up by 2^32 puts every result in
    // [0, 2^32). For -1.0 that gives 4294967295, whose int32 reading is -1.
    if (low < 0) {
        low += 4294967296.0;
    }
    return static_cast<int32_t>(static_cast<uint32_t>(low));
}

uint32_t doubleToUInt32(double value)
{
    if (std::isnan(value) || value >= kTwoPow63 || value < -kTwoPow63) {
        return 0;
    }
    // Inside ±2^63 the result is the low 32 bits of the truncated value: -1.0 gives 4294967295 and
    // 4294967297.0 gives 1. NaN and values beyond that range give 0.
    return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(value)));
}

int16_t doubleToInt16(double value)
{
    // Takes the low 16 bits of doubleToInt32: 70000.0 gives 4464 (70000 - 65536). Input outside
    // int32 is already INT32_MIN there, whose low 16 bits are 0.
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(doubleToInt32(value)) & 0xFFFFu));
}

float doubleToFloat(double value)
{
    if (std::isnan(value)) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    // Halfway between FLT_MAX and the next power of two: from there on, nearest is infinity.
    const double overflow = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
    if (std::fabs(value) >= overflow) {
        return value < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    }
    // Values above FLT_MAX but below the halfway point would round to FLT_MAX, so they are clamped
    // to it with their sign. Everything else converts with the cast's rounding.
    if (std::fabs(value) > static_cast<double>(FLT_MAX)) {
        return value < 0 ? -FLT_MAX : FLT_MAX;
    }
    return static_cast<float>(value);
}

} // namespace NsCommon::NsNumeric

namespace {

using namespace NsCommon::NsPropertyChecks;

template <class T>
const PropertyValue<T>* heldAs(const std::shared_ptr<IPropertyValue>& value)
{
    // Returns null unless the value is exactly a PropertyValue<T>, which lets each getter try its
    // accepted kinds in order.
    return dynamic_cast<const PropertyValue<T>*>(value.get());
}

} // namespace

int getIntValue(const std::shared_ptr<IPropertyValue>& value)
{
    if (!value) {
        report(kIntEmpty);
        return 0;
    }
    // A held double converts with saturation to INT32_MIN, not with wrapping. Any other kind must
    // yield an int32 through heldInt32, or it is reported as the wrong kind and 0 is returned.
    if (const auto* number = heldAs<double>(value)) {
        return NsCommon::NsNumeric::doubleToInt32(number->value());
    }
    int32_t held = 0;
    if (!value->heldInt32(held)) {
        report(kExactKind);
        return 0;
    }
    return held;
}

unsigned getUnsignedValue(const std::shared_ptr<IPropertyValue>& value)
{
    if (!value) {
        report(kUnsignedEmpty);
        return 0;
    }
    if (const auto* number = heldAs<double>(value)) {
        return NsCommon::NsNumeric::doubleToUInt32(number->value());
    }
    int32_t held = 0;
    if (!value->heldInt32(held)) {
        report(kExactKind);
        return 0;
    }
    // A negative held int32 maps by two's complement, so -1 becomes 4294967295.
    return static_cast<unsigned>(held);
}

short getShortValue(const std::shared_ptr<IPropertyValue>& value)
{
    if (!value) {
        report(kShortEmpty);
        return 0;
    }
    if (const auto* number = heldAs<double>(value)) {
        return NsCommon::NsNumeric::doubleToInt16(number->value());
    }
    // Besides double, only an exact short is accepted; other kinds are reported and give 0.
    if (const auto* held = heldAs<short>(value)) {
        return held->value();
    }
    report(kExactKind);
    return 0;
}

float getFloatValue(const std::shared_ptr<IPropertyValue>& value)
{
    if (!value) {
        report(kFloatEmpty);
        return 0;
    }
    if (const auto* number = heldAs<double>(value)) {
        return NsCommon::NsNumeric::doubleToFloat(number->value());
    }
    if (const auto* held = heldAs<float>(value)) {
        return held->value();
    }
    report(kExactKind);
    return 0;
}

char getCharValue(const std::shared_ptr<IPropertyValue>& value)
{
    if (!value) {
        report(kCharEmpty);
        return 0;
    }
    if (const auto* text = heldAs<std::string>(value)) {
        // A string gives its first byte, or '\0' when empty. Further down, an int32 keeps only its
        // low byte, so 321 gives 65.
        return text->value().empty() ? '\0' : text->value()[0];
    }
    if (const auto* held = heldAs<char>(value)) {
        return held->value();
    }
    int32_t held = 0;
    if (value->heldInt32(held)) {
        return static_cast<char>(static_cast<unsigned char>(static_cast<uint32_t>(held) & 0xFFu));
    }
    report(kExactKind);
    return 0;
}
