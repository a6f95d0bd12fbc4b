/*
 * Checks that LogText escapes control characters, backslashes and bytes outside printable ASCII,
 * and cuts long text with "...". It also checks that the client connect and disconnect lines show
 * the host name escaped and cut the same way.
 */
#include "bridge/LogText.h"
#include "bridge/ClientPeerLines.h"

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
    // The limit counts input bytes before escaping. "ab\ncd" with 3 keeps a, b and the newline,
    // which grows to two characters, then adds "...". Text exactly at the limit gets no ellipsis.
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
        // Whatever the input, no raw carriage return or line feed may remain in the result.
        EXPECT_EQ(logged.find_first_of("\r\n"), std::string::npos);
    }
}

// A browser's host name is what the reverse lookup of its address answered: whoever controls
// the lookup of their own address chooses it, and it must not start a log line of its own.
TEST(LogText, AHostNameFromTheReverseLookupIsShownEscaped)
{
    struct Case {
        std::string host;
        std::string shown;
    };
    const Case cases[] = {
        {"browser.example.com", "browser.example.com"},
        {"evil\n[2020-01-01 00:00:00.000000] [0x1] (error) : forged",
         "evil\\n[2020-01-01 00:00:00.000000] [0x1] (error) : forged"},
        {"a\rb\x01", "a\\rb\\x01"},
        {std::string(300, 'h'), std::string(200, 'h') + "..."},
    };
    for (const Case& c : cases) {
        const std::string connected = NsBridge::ClientConnectedLine(c.host, "127.0.0.1");
        EXPECT_EQ(connected, "Client " + c.shown + " connected from IP : 127.0.0.1");
        const std::string disconnected = NsBridge::ClientDisconnectedLine(c.host, "127.0.0.1", "End of file");
        // The disconnect reason follows the address after a dash, with no space before the dash.
        EXPECT_EQ(disconnected, "Client " + c.shown + " disconnected from IP : 127.0.0.1- End of file");
        for (const std::string& line : {connected, disconnected}) {
            EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
        }
    }
}

} // namespace
