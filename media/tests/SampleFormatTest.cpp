// Sample sizes and full-scale values of the PCM sample types.

#include "media/SampleFormat.h"

#include <gtest/gtest.h>

// Integer formats take their largest positive value as full scale, float formats 1.0; a value
// outside the known ones, such as 9, gives 0 bytes and 0.0.
TEST(SampleFormat, SizesAndScales)
{
    struct Case {
        SampleFormat format;
        uint32_t bytes;
        double fullScale;
    };
    const Case cases[] = {
        {SampleFormat::Int8, 1, 127.0},
        {SampleFormat::Int16, 2, 32767.0},
        {SampleFormat::Int32, 4, 2147483647.0},
        {SampleFormat::Float, 4, 1.0},
        {SampleFormat::Double, 8, 1.0},
        {static_cast<SampleFormat>(9), 0, 0.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BytesPerSample(c.format), c.bytes) << static_cast<int>(c.format);
        EXPECT_EQ(FullScaleOf(c.format), c.fullScale) << static_cast<int>(c.format);
    }
    // The two wave-format tag constants share their numeric values with Int16 and Float.
    EXPECT_EQ(kWaveFormatPcm, static_cast<int32_t>(SampleFormat::Int16));
    EXPECT_EQ(kWaveFormatIeeeFloat, static_cast<int32_t>(SampleFormat::Float));
}
