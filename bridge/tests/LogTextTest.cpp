#include "bridge/LogText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct LogTextCase {
    std::string text;
    size_t maxBytes;
    std::string logged;
};

TEST(LogText, EscapesWhatCouldBreakOrForgeALogLine)
{
    const LogTextCase cases[] = {
        {"NCFunc", 200, "NCFunc"},
        {"", 200, ""},
        {"x\n2026-12-12 [error] forged", 200, "x\\n2026-12-12 [error] forged"},
        {"a\r\nb\tc", 200, "a\\r\\nb\\tc"},
        {"back\\slash", 200, "back\\\\slash"},
        {std::string("nul\0byte", 8), 200, "nul\\x00byte"},
        {"\x1b[31mred\x7f", 200, "\\x1b[31mred\\x7f"},
        {"caf\xc3\xa9", 200, "caf\\xc3\\xa9"},
        {"abcdef", 4, "abcd..."},
        {"ab\ncd", 3, "ab\\n..."},
        {"abcd", 4, "abcd"},
    };
    for (const LogTextCase& c : cases) {
        const std::string logged = NsBridge::LogText(c.text, c.maxBytes);
        EXPECT_EQ(logged, c.logged) << "for " << c.logged;
        EXPECT_EQ(logged.find_first_of("\r\n"), std::string::npos);
    }
}

} // namespace
