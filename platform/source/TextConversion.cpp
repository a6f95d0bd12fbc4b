/*
 * Converts between UTF-8 and UTF-16, stopping each input at its first NUL. Malformed input does
 * not stop the conversion: bad UTF-8 sequences and unpaired surrogates each become U+FFFD.
 */
#include "platform/TextConversion.h"

#include <cstdint>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Code points from U+10000 up become a surrogate pair. For U+1F600, subtracting 0x10000 leaves
// 0xF600, which gives 0xD83D and 0xDE00.
void appendUtf16(std::u16string& out, char32_t code)
{
    if (code < 0x10000) {
        out.push_back(static_cast<char16_t>(code));
    } else {
        code -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    }
}

// Uses one to four bytes depending on the range; for example, U+00E9 becomes 0xC3 0xA9.
void appendUtf8(std::string& out, char32_t code)
{
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// Decodes one UTF-8 sequence at `pos` (advancing it). A malformed sequence gives U+FFFD for
// its longest valid start (at least one byte), as the Unicode standard recommends.
char32_t decodeUtf8(const std::string& text, size_t end, size_t& pos)
{
    const auto lead = static_cast<uint8_t>(text[pos++]);
    if (lead < 0x80) {
        return lead;
    }
    int continuation = 0;
    char32_t code = 0;
    uint8_t low = 0x80; // the allowed range of the first continuation byte
    uint8_t high = 0xBF;
    // 0xC0 and 0xC1 fall outside this range because they could only start overlong two-byte forms.
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation = 1, code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuation = 2, code = lead & 0x0F;
        low = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuation = 3, code = lead & 0x07;
        low = lead == 0xF0 ? 0x90 : 0x80;  // no overlong forms
        high = lead == 0xF4 ? 0x8F : 0xBF; // nothing above U+10FFFF
    } else {
        return kReplacement;
    }
    for (int i = 0; i < continuation; ++i) {
        const auto byte = pos < end ? static_cast<uint8_t>(text[pos]) : 0;
        // The failing byte is not consumed, so it starts the next decode: E2 82 41 gives U+FFFD
        // and then 'A'.
        if (pos >= end || byte < (i == 0 ? low : 0x80) || byte > (i == 0 ? high : 0xBF)) {
            return kReplacement;
        }
        code = (code << 6) | (byte & 0x3F);
        ++pos;
    }
    return code;
}

} // namespace

std::u16string Utf8ToWide(const std::string& text)
{
    // Each UTF-8 byte yields at most one UTF-16 unit, so end is enough to reserve.
    const size_t end = text.find('\0') == std::string::npos ? text.size() : text.find('\0');
    std::u16string out;
    out.reserve(end);
    for (size_t pos = 0; pos < end;) {
        appendUtf16(out, decodeUtf8(text, end, pos));
    }
    return out;
}

std::string WideToUtf8(const std::u16string& text)
{
    const size_t end = text.find(u'\0') == std::u16string::npos ? text.size() : text.find(u'\0');
    std::string out;
    out.reserve(end);
    for (size_t pos = 0; pos < end; ++pos) {
        char32_t code = text[pos];
        // A high surrogate followed by a low one is combined, so 0xD83D 0xDE00 gives U+1F600. Any
        // other surrogate, including a high one at the end, becomes U+FFFD.
        if (code >= 0xD800 && code <= 0xDBFF && pos + 1 < end && text[pos + 1] >= 0xDC00 && text[pos + 1] <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (text[pos + 1] - 0xDC00);
            ++pos;
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            code = kReplacement;
        }
        appendUtf8(out, code);
    }
    return out;
}
