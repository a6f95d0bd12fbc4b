#pragma once
// UTF-8 and UTF-16 conversion. Both read up to the first zero unit; malformed input becomes
// the replacement character U+FFFD.

#include <string>

std::u16string Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::u16string& text);
