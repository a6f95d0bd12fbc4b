// Sample-format and channel conversion: the scale rules, truncation, saturation and the
// channel mappings, as one table.

#include "media/AudioReformatter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// Copies the values' object representation, so the expected bytes are in native order, as the
// reformatter's are.
template <typename T>
std::vector<uint8_t> Bytes(std::initializer_list<T> values)
{
    std::vector<uint8_t> bytes(values.size() * sizeof(T));
    std::memcpy(bytes.data(), std::data(values), bytes.size());
    return bytes;
}

// The expected bytes are compared only when ok is true.
struct Case {
    const char* what;
    SampleFormat inFormat;
    int32_t inChannels;
    SampleFormat outFormat;
    int32_t outChannels;
    std::vector<uint8_t> input;
    bool ok;
    std::vector<uint8_t> expected;
};

using S = SampleFormat;

} // namespace

TEST(AudioReformatter, Conversions)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each format's full scale is its largest positive value. Int16 to Int8 scales by 127/32767
    // and truncates: -32768 becomes -127.004, so -127, and 100 becomes 0.39, so 0. Float 0.5 times
    // 32767 is 16383.5, truncated to 16383. Int8 -128 is -128/127 as a float, and as Int16 about
    // -33025, which saturates to -32768. Stereo to mono averages toward zero: 150.5 gives 150 and
    // -150.5 gives -150. Five bytes of stereo Int16 are one four-byte frame (1 and 3, averaging 2)
    // plus a dropped byte, unless the formats match and the bytes are copied whole.
    const Case cases[] = {
        {"empty", S::Int16, 2, S::Float, 1, {}, true, {}},
        {"stereo to mono truncates the average", S::Int16, 2, S::Int16, 1, Bytes<int16_t>({100, 201, -100, -201}), true,
         Bytes<int16_t>({150, -150})},
        {"mono to stereo duplicates", S::Int16, 1, S::Int16, 2, Bytes<int16_t>({7, -9}), true,
         Bytes<int16_t>({7, 7, -9, -9})},
        {"Int16 to Int8", S::Int16, 1, S::Int8, 1, Bytes<int16_t>({32767, -32768, 100}), true, Bytes<int8_t>({127, -127, 0})},
        {"Float to Int16", S::Float, 1, S::Int16, 1, Bytes<float>({0.5f, -0.5f}), true, Bytes<int16_t>({16383, -16383})},
        {"Int8 to Float", S::Int8, 1, S::Float, 1, Bytes<int8_t>({127, -128}), true,
         Bytes<float>({1.0f, static_cast<float>(-128.0 / 127.0)})},
        {"Int32 to Double", S::Int32, 1, S::Double, 1, Bytes<int32_t>({2147483647, 0}), true, Bytes<double>({1.0, 0.0})},
        {"2 to 3 channels", S::Int16, 2, S::Int16, 3, Bytes<int16_t>({1, 2}), false, {}},
        {"partial frame ignored", S::Int16, 2, S::Int16, 1, {1, 0, 3, 0, 9}, true, Bytes<int16_t>({2})},
        {"copy keeps a partial frame", S::Int16, 2, S::Int16, 2, {1, 0, 3, 0, 9}, true, {1, 0, 3, 0, 9}},
        {"format outside the enumeration", static_cast<S>(7), 1, S::Int16, 1, Bytes<int16_t>({1}), false, {}},
        {"no channels", S::Int16, 0, S::Int16, 1, Bytes<int16_t>({1}), false, {}},
        // Beyond the output's range: saturation, NaN to 0.
        {"Int8 -128 to Int16 saturates", S::Int8, 1, S::Int16, 1, Bytes<int8_t>({-128}), true, Bytes<int16_t>({-32768})},
        {"Float beyond full scale to Int16", S::Float, 1, S::Int16, 1, Bytes<float>({2.0f, -3.0f}), true,
         Bytes<int16_t>({32767, -32768})},
        {"Double beyond Int32", S::Double, 1, S::Int32, 1, Bytes<double>({5.0, -5.0}), true,
         Bytes<int32_t>({2147483647, std::numeric_limits<int32_t>::min()})},
        {"NaN gives 0", S::Double, 1, S::Int16, 1, Bytes<double>({nan}), true, Bytes<int16_t>({0})},
        {"NaN to Float gives 0", S::Double, 1, S::Float, 1, Bytes<double>({nan}), true, Bytes<float>({0.0f})},
        {"huge Double to Float saturates", S::Double, 1, S::Float, 1, Bytes<double>({1e300}), true,
         Bytes<float>({std::numeric_limits<float>::max()})},
    };
    for (const auto& c : cases) {
        // The bad format, the zero channel count and the 2-to-3 mapping are built without
        // complaint; the failure shows up as Process returning false.
        details::CAudioReformatter reformatter(c.inFormat, c.inChannels, c.outFormat, c.outChannels);
        CBuffer<unsigned char> output;
        const bool ok = reformatter.Process(DataSpan{c.input.data(), c.input.size()}, output);
        EXPECT_EQ(ok, c.ok) << c.what;
        if (ok) {
            // Only the unread part, from offset to size, is the output.
            EXPECT_EQ(std::vector<uint8_t>(output.data + output.offset, output.data + output.size), c.expected) << c.what;
        }
    }
    // Whatever the argument, the reformatter the factory builds here outputs Int16 mono.
    const auto mono = CreateMonoReformatter(2);
    EXPECT_EQ(mono->GetOutputFormat(), SampleFormat::Int16);
    EXPECT_EQ(mono->GetOutputChannels(), 1);
}
