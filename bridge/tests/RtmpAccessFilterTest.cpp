#include "CanonicalRtmpUrl.h"
#include "RtmpAccessFilter.h"

#include "rtmp/Platform.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct FilterCase {
    const char* pattern;
    std::string url;
    bool allowed;
};

} // namespace

TEST(RtmpAccessFilter, PatternsAreSearchedInTheUrlTheSdkConnectsTo)
{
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
        SCOPED_TRACE(std::string(c.pattern) + " on " + c.url.substr(0, 80));
        RtmpAccessFilter filter;
        ASSERT_TRUE(filter.addPattern(c.pattern));
        EXPECT_EQ(filter.allows(c.url), c.allowed);
    }
}

TEST(RtmpAccessFilter, EmptyFilterAllowsEveryUrlAndAnyPatternMayMatch)
{
    RtmpAccessFilter filter;
    EXPECT_TRUE(filter.isEmpty());
    EXPECT_TRUE(filter.allows("rtmp://anywhere/app"));
    EXPECT_TRUE(filter.allows("not a url"));

    EXPECT_FALSE(filter.addPattern("["));
    EXPECT_FALSE(filter.addPattern("(a"));
    EXPECT_TRUE(filter.isEmpty());
    ASSERT_TRUE(filter.addPattern("^rtmps://"));
    ASSERT_TRUE(filter.addPattern(R"(^rtmp://localhost/)"));
    EXPECT_TRUE(filter.allows("rtmps://a/b"));
    EXPECT_TRUE(filter.allows("rtmp://localhost/b"));
    EXPECT_FALSE(filter.allows("rtmp://a/b"));
    EXPECT_TRUE(filter.allows(std::string("rtmps://a/") + std::string(RtmpAccessFilter::kMaxUrlLength - 10, 'x')));
    EXPECT_FALSE(filter.allows(std::string("rtmps://a/") + std::string(RtmpAccessFilter::kMaxUrlLength, 'x')));
}

TEST(RtmpAccessFilter, PathologicalPatternEndsWithoutCrash)
{
    // Exponential backtracking for a plain backtracking matcher; a recursive one also
    // overflows its stack on long input.
    const boost::regex pattern("(a+)+$", boost::regex::ECMAScript);
    const boost::regex perCharacter("(?:a|b)*c", boost::regex::ECMAScript);
    const std::string input = std::string(100000, 'a') + "!";
    EXPECT_FALSE(RtmpAccessFilter::search(pattern, input));
    EXPECT_FALSE(RtmpAccessFilter::search(perCharacter, input));
    EXPECT_TRUE(RtmpAccessFilter::search(perCharacter, std::string(100000, 'a') + "c"));

    RtmpAccessFilter filter;
    ASSERT_TRUE(filter.addPattern("(a+)+$"));
    EXPECT_FALSE(filter.allows("rtmp://h/" + input));
}

TEST(CanonicalRtmpUrl, NamesSchemeHostPortAndPath)
{
    EXPECT_EQ(canonicalRtmpUrl("RTMP://Host:1935/app/inst?x=1"), "rtmp://Host:1935/app/inst");
    EXPECT_EQ(canonicalRtmpUrl("rtmpt://h"), "rtmpt://h");
    EXPECT_EQ(canonicalRtmpUrl("rtmp://[::1]:1936/a"), "rtmp://[::1]:1936/a");
    EXPECT_EQ(canonicalRtmpUrl("rtmp:/app"), "rtmp://" + Platform::GetHostName() + "/app");
    EXPECT_EQ(canonicalRtmpUrl("rtmp://u@h/a"), std::nullopt);
    EXPECT_EQ(urlWithoutQuery("rtmp://h/a?ticket=secret"), "rtmp://h/a");
}
