/*
 * Turns arbitrary bytes into one printable log line. A backslash and the common control characters
 * get C-style escapes, other non-printable bytes become \x followed by two hex digits, and input
 * longer than maxBytes is cut and ends in "...".
 */
#include "rtmp/LogText.h"

namespace NsCommon {

std::string logText(std::string_view text, size_t maxBytes)
{
    static constexpr char kHex[] = "0123456789abcdef";
    // maxBytes limits input bytes, not output: each byte can expand to four characters.
    const bool cut = text.size() > maxBytes;
    const std::string_view shown = cut ? text.substr(0, maxBytes) : text;
    std::string escaped;
    escaped.reserve(shown.size() + (cut ? 3 : 0));
    for (const char c : shown) {
        // The unsigned copy keeps bytes of 0x80 and above from comparing as negative, and keeps
        // the hex table index in 0 to 15. For example, 0x07 becomes "\x07".
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\\':
            escaped += "\\\\";
            break;
        case '\n':
            escaped += "\\n";
            break;
        case '\r':
            escaped += "\\r";
            break;
        case '\t':
            escaped += "\\t";
            break;
        default:
            if (byte >= 0x20 && byte < 0x7f) {
                escaped += c;
            } else {
                escaped += "\\x";
                escaped += kHex[byte >> 4];
                escaped += kHex[byte & 0x0f];
            }
        }
    }
    if (cut) {
        escaped += "...";
    }
    return escaped;
}

} // namespace NsCommon
