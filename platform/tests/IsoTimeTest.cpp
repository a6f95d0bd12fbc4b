// ISO time texts of millisecond timestamps.

#include "platform/IsoTime.h"

#include <gtest/gtest.h>

// Negative times count back from the epoch, so -5 gives 23:59:59.995 on the day before. The last
// millisecond of year 9999 still formats, and one millisecond later gives an empty string.
TEST(IsoTime, Table)
{
    struct Case {
        int64_t milliseconds;
        const char* text;
    };
    const Case cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {5, "1970-01-01T00:00:00.005Z"},
        {50, "1970-01-01T00:00:00.050Z"},
        {1500, "1970-01-01T00:00:01.500Z"},
        {86400000, "1970-01-02T00:00:00.000Z"},
        {1700000000123, "2023-11-14T22:13:20.123Z"},
        {-5, "1969-12-31T23:59:59.995Z"},
        {253402300799999, "9999-12-31T23:59:59.999Z"},
        {253402300800000, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatIsoTime(c.milliseconds), c.text) << c.milliseconds;
    }
}
