#pragma once
// ISO 8601 text of a time in milliseconds since 1970-01-01 UTC.

#include <cstdint>
#include <string>

// "YYYY-MM-DDTHH:MM:SS.mmmZ" with three millisecond digits; times before 1970 count back
// from it. Empty for a year the calendar conversion cannot represent (beyond 9999).
std::string FormatIsoTime(int64_t milliseconds);
