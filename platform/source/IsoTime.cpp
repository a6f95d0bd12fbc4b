/*
 * Formats milliseconds since the Unix epoch as UTC text in the form YYYY-MM-DDTHH:MM:SS.mmmZ. It
 * returns an empty string when the year falls outside 0 to 9999.
 */
#include "platform/IsoTime.h"

#include <cstdio>
#include <ctime>

std::string FormatIsoTime(int64_t milliseconds)
{
    int64_t seconds = milliseconds / 1000;
    int64_t rest = milliseconds % 1000;
    // Negative times round down: -1 ms becomes second -1 with a remainder of 999.
    if (rest < 0) {
        rest += 1000;
        seconds -= 1;
    }
    const auto asTime = static_cast<time_t>(seconds);
    std::tm calendar{};
    if (gmtime_r(&asTime, &calendar) == nullptr || calendar.tm_year + 1900 > 9999 || calendar.tm_year + 1900 < 0) {
        return {};
    }
    char text[100];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &calendar);
    std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(rest));
    return text;
}
