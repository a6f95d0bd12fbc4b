/*
 * Tests the RTMP access filter and the URL canonicalizing beside it. Each case compiles ECMAScript
 * boost regexes and checks the verdict of IsRtmpUrlAllowed, which searches them in the URL. The
 * cases set the rules: the scheme matches in any case but the pattern's own text is
 * case-sensitive, userinfo is always refused, the query is never searched, and URLs that cannot be
 * parsed or are too long are refused. An empty pattern list allows everything, and one matching
 * pattern is enough.
 */
#include "bridge/CanonicalRtmpUrl.h"
#include "bridge/RtmpAccessFilter.h"

#include "rtmp/Platform.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace NsBridge;

namespace {

// Compiles each text with ECMAScript syntax, keeping the order in which the texts are given.
std::vector<boost::regex> patternsOf(std::initializer_list<const char*> texts)
{
    std::vector<boost::regex> patterns;
    for (const char* text : texts) {
        patterns.emplace_back(text, boost::regex::ECMAScript);
    }
    return patterns;
}

struct FilterCase {
    const char* pattern;
    std::string url;
    bool allowed;
};

} // namespace

TEST(RtmpAccessFilter, PatternsAreSearchedInTheUrlTheSdkConnectsTo)
{
    // The host must be followed by an optional numeric port and then "/". The cases test the
    // pattern with a port (8443) and with the host name appearing only in the path.
    const std::string anchored = R"(^rtmps?://media\.example\.com(:\d+)?/)";
    const FilterCase cases[] = {
        {"^rtmps://", "rtmps://media.example.com/live", true},
        {"^rtmps://", "rtmp://media.example.com/live", false},
        {"^rtmps://", "RTMPS://media.example.com/live", true},  // the SDK reads schemes in any case
        {"/live/", "rtmp://media.example.com/live/room", true},   // a match anywhere is enough
        {"/LIVE/", "rtmp://media.example.com/live/room", false},  // case counts
        {anchored.c_str(), "rtmp://media.example.com/app", true},
        {anchored.c_str(), "rtmps://media.example.com:8443/app", true},
        {anchored.c_str(), "rtmp://evil.example.net/media.example.com/", false},
        // Userinfo is refused, whatever the pattern.
        {anchored.c_str(), "rtmp://media.example.com@10.0.0.5/app", false},
        {anchored.c_str(), "rtmp://user:pw@media.example.com/app", false},
        {".", "rtmp://user@media.example.com/app", false},
        // A "[" in the path or the query never names the host.
        {anchored.c_str(), "rtmp://media.example.com/app?x=[10.0.0.5]", true},
        {anchored.c_str(), "rtmp://media.example.com/[10.0.0.5]/x", true},
        {anchored.c_str(), "rtmp://[10.0.0.5]/media.example.com/", false},
        {R"(^rtmp://\[::1\]/)", "rtmp://[::1]/app", true},
        // The query is not matched: an allowed name there does not admit another host.
        {R"(media\.example\.com)", "rtmp://10.0.0.5/app?media.example.com", false},
        {R"(ticket=)", "rtmp://media.example.com/app?ticket=1", false},
        // URLs the SDK cannot parse.
        {".", "media.example.com/app", false},
        {".", "rtmp://media.example.com:99999/app", false},
        {".", "rtmp:///app", false},
        {anchored.c_str(), "rtmp://media.example.com/" + std::string(3 * 1024, 'a'), false},
    };
    for (const auto& c : cases) {
        // The URL is cut to 80 characters so the 3 KiB case does not flood the trace.
        SCOPED_TRACE(std::string(c.pattern) + " on " + c.url.substr(0, 80));
        EXPECT_EQ(IsRtmpUrlAllowed(patternsOf({c.pattern}), c.url), c.allowed);
    }
}

TEST(RtmpAccessFilter, NoPatternsAllowEveryUrlAndAnyPatternMayMatch)
{
    EXPECT_TRUE(IsRtmpUrlAllowed({}, "rtmp://anywhere/app"));
    EXPECT_TRUE(IsRtmpUrlAllowed({}, "not a url"));

    const auto patterns = patternsOf({"^rtmps://", R"(^rtmp://localhost/)"});
    EXPECT_TRUE(IsRtmpUrlAllowed(patterns, "rtmps://a/b"));
    EXPECT_TRUE(IsRtmpUrlAllowed(patterns, "rtmp://localhost/b"));
    EXPECT_FALSE(IsRtmpUrlAllowed(patterns, "rtmp://a/b"));
    const std::string longest = "rtmps://a/" + std::string(kMaxFilteredUrlLength - 10, 'x');
    EXPECT_TRUE(IsRtmpUrlAllowed(patterns, longest));
    EXPECT_FALSE(IsRtmpUrlAllowed(patterns, longest + "x"));
}

TEST(RtmpAccessFilter, PathologicalPatternEndsWithoutCrash)
{
    // Exponential backtracking for a plain backtracking matcher; a recursive one also
    // overflows its stack on long input.
    const boost::regex pattern("(a+)+$", boost::regex::ECMAScript);
    // This pattern does work for each character. Over 100000 'a' with no 'c' it must still end
    // false, and with a trailing 'c' it must find the match.
    const boost::regex perCharacter("(?:a|b)*c", boost::regex::ECMAScript);
    const std::string input = std::string(100000, 'a') + "!";
    EXPECT_FALSE(SearchFilterPattern(pattern, input));
    EXPECT_FALSE(SearchFilterPattern(perCharacter, input));
    EXPECT_TRUE(SearchFilterPattern(perCharacter, std::string(100000, 'a') + "c"));
    // The same pathological pattern, reached through the filter, refuses the URL instead of
    // hanging.
    EXPECT_FALSE(IsRtmpUrlAllowed(patternsOf({"(a+)+$"}), "rtmp://h/" + input));
}

TEST(CanonicalRtmpUrl, NamesSchemeHostPortAndPath)
{
    // The scheme is lowercased, the host keeps its case, and the query is dropped.
    EXPECT_EQ(canonicalRtmpUrl("RTMP://Host:1935/app/inst?x=1"), "rtmp://Host:1935/app/inst");
    EXPECT_EQ(canonicalRtmpUrl("rtmpt://h"), "rtmpt://h");
    EXPECT_EQ(canonicalRtmpUrl("rtmp://[::1]:1936/a"), "rtmp://[::1]:1936/a");
    // With no authority part, the local host name from Platform fills in the host.
    EXPECT_EQ(canonicalRtmpUrl("rtmp:/app"), "rtmp://" + Platform::GetHostName() + "/app");
    EXPECT_EQ(canonicalRtmpUrl("rtmp://u@h/a"), std::nullopt);
    // Unlike canonicalRtmpUrl, this strips userinfo, query and fragment instead of refusing them.
    EXPECT_EQ(urlWithoutCredentials("rtmp://h/a?ticket=secret"), "rtmp://h/a");
    EXPECT_EQ(urlWithoutCredentials("rtmp://u:secret@h:1/a#b"), "rtmp://h:1/a");
}
