// UTF-8 and UTF-16 conversion at the edges.

#include "platform/TextConversion.h"

#include <gtest/gtest.h>

// Each row pairs a UTF-16 input with its expected UTF-8 output. The embedded zero in the five-unit
// "ab\0cd" ends the conversion after "ab", and a character above the 16-bit range arrives as a
// surrogate pair but leaves as four bytes.
TEST(TextConversion, WideToUtf8Table)
{
    struct Case {
        std::u16string wide;
        std::string utf8;
    };
    const Case cases[] = {
        {u"", ""},
        {u"\u00e9", "\xC3\xA9"},
        {u"abc", "abc"},
        {std::u16string(u"ab\0cd", 5), "ab"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {std::u16string(1, char16_t(0xD800)), "\xEF\xBF\xBD"}, // a lone surrogate
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WideToUtf8(c.wide), c.utf8);
    }
    // One UTF-16 unit becomes two UTF-8 bytes, so size() counts bytes, not characters.
    EXPECT_EQ(WideToUtf8(u"\u00e9").size(), 2u);
}

// Malformed input becomes replacement characters instead of failing. A truncated lead byte gives
// one replacement, the overlong three-byte form gives three, and the zero inside "x\0y" ends the
// text after "x".
TEST(TextConversion, Utf8ToWideTable)
{
    struct Case {
        std::string utf8;
        std::u16string wide;
    };
    const Case cases[] = {
        {"", u""},
        {"\xC3\xA9", u"\u00e9"},
        {std::string("x\0y", 3), u"x"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {"a\xFF" "b", u"a\uFFFDb"},
        {"\xC3", u"\uFFFD"},             // cut short
        {"\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD"}, // overlong
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utf8ToWide(c.utf8), c.wide);
    }
}
