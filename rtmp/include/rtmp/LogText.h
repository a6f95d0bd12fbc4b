#pragma once
// Text from outside (a browser, a server, a file) made fit for one log line: control characters,
// backslashes and bytes outside printable ASCII are written as escapes, so such text can never
// start a line of its own or forge one; text longer than `maxBytes` is cut there and marked
// with "...". Every log line that shows text from outside shows it through this.

#include <cstddef>
#include <string>
#include <string_view>

namespace NsCommon {

inline constexpr size_t kLoggedTextBytes = 200;

std::string logText(std::string_view text, size_t maxBytes = kLoggedTextBytes);

} // namespace NsCommon
