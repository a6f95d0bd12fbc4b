#pragma once
// Text a browser sent, made fit for one log line: control characters, backslashes and bytes
// outside printable ASCII are written as escapes, so browser text can never start a line of its
// own or forge one; text longer than `maxBytes` is cut there and marked with "...".

#include <cstddef>
#include <string>
#include <string_view>

namespace NsBridge {

inline constexpr size_t kLoggedTextBytes = 200;

std::string LogText(std::string_view text, size_t maxBytes = kLoggedTextBytes);

} // namespace NsBridge
