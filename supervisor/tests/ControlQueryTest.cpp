// The texts of control requests: endpoint names, parameters, numbers, Basic credentials,
// Host headers and the repackager's inputs.

#include "supervisor/ControlAccess.h"
#include "supervisor/ControlQuery.h"
#include "supervisor/ControlServer.h"
#include "supervisor/Repackager.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

using namespace NsSupervisor;

namespace {

TEST(ControlQueryTest, EndpointNameIsThePathWithoutSlashAndQuery)
{
    const std::pair<const char*, const char*> cases[] = {
        {"/healthCheck", "healthCheck"},       {"/healthCheck?x=1", "healthCheck"},
        {"/healthCheck/", "healthCheck/"},     {"/a/b?c", "a/b"},
        {"/", ""},                             {"", ""},
        {"/quit?", "quit"},                    {"healthCheck", "healthCheck"},
    };
    for (const auto& [target, name] : cases) {
        EXPECT_EQ(EndpointName(target), name) << target;
    }
    EXPECT_EQ(QueryOf("/x?a=1?b"), "a=1?b");
    EXPECT_EQ(QueryOf("/x"), "");
}

TEST(ControlQueryTest, QueryAndFormPartsDifferOnlyForKeysWithoutValue)
{
    const QueryParameters query = ParseQueryW("?a=1&&flag&b=x=y&a=2&c=%20+");
    EXPECT_EQ(query, (QueryParameters{{"a", "2"}, {"flag", ""}, {"b", "x=y"}, {"c", "%20+"}}));
    const QueryParameters form = ParseQuery("?a=1&&flag&b=x=y&=v");
    EXPECT_EQ(form, (QueryParameters{{"?a", "1"}, {"flag", "flag"}, {"b", "x=y"}, {"", "v"}}));
    EXPECT_TRUE(ParseQueryW("?").empty());
    EXPECT_TRUE(ParseQuery("&&&").empty());
}

TEST(ControlQueryTest, NumbersAreReadFromTheStartLikeAStreamExtraction)
{
    const std::pair<const char*, std::optional<uint32_t>> cases[] = {
        {"3", 3u},       {" 5x", 5u},     {"007", 7u},       {"+4", 4u},      {"4294967295", 4294967295u},
        {"abc", {}},     {"", {}},        {"-1", {}},        {"4294967296", {}}, {"\t", {}},
    };
    for (const auto& [text, number] : cases) {
        EXPECT_EQ(ReadLeadingUnsigned(text), number) << text;
    }
}

TEST(ControlQueryTest, BasicCredentialsAreDecoded)
{
    using Pair = std::pair<std::string, std::string>;
    const std::pair<const char*, std::optional<Pair>> cases[] = {
        {"Basic b3BzOnNlY3JldA==", Pair{"ops", "secret"}},
        {"basic   b3BzOnNlY3JldA==  ", Pair{"ops", "secret"}},
        {"Basic Og==", Pair{"", ""}},
        {"Basic b3BzOmE6Yg==", Pair{"ops", "a:b"}},
        {"Basic b3Bz", {}},                  // no colon
        {"Basic b3BzOnNlY3JldA=", {}},       // bad padding
        {"Basic b3Bz!nNlY3JldA==", {}},
        {"Bearer b3BzOnNlY3JldA==", {}},
        {"Basic", {}},
        {"", {}},
    };
    for (const auto& [header, pair] : cases) {
        EXPECT_EQ(ReadBasicCredentials(header), pair) << header;
    }
    MasterConfig config;
    config.szUserName = "ops";
    config.szPassword = "secret";
    EXPECT_TRUE(IsAuthorizedBasic("Basic b3BzOnNlY3JldA==", config));
    EXPECT_FALSE(IsAuthorizedBasic("Basic b3BzOnNlY3JldDE=", config)); // ops:secret1
    EXPECT_FALSE(IsAuthorizedBasic("Basic Og==", MasterConfig()));
}

TEST(ControlQueryTest, OnlyServedHostsOnTheControlPortPass)
{
    const std::vector<std::string> names{"localhost", "box.example", "box", "127.0.0.1", "10.0.0.5"};
    const std::pair<const char*, bool> cases[] = {
        {"localhost", true},         {"LocalHost:8080", true}, {"127.0.0.1:8080", true}, {"box.example", true},
        {"10.0.0.5", true},          {"127.0.0.1:80", false},  {"evil.example", false},  {"", false},
        {":8080", false},            {"[::1]:8080", false},    {"localhost:", false},    {"localhost.:8080", false},
    };
    for (const auto& [host, served] : cases) {
        EXPECT_EQ(IsServedHost(host, names, 8080), served) << host;
    }
    const auto served = ControlHostNames();
    EXPECT_EQ(served.front(), "localhost");
    EXPECT_NE(std::find(served.begin(), served.end(), "127.0.0.1"), served.end());
}

TEST(ControlQueryTest, RepackagerInputsAndArguments)
{
    for (const char* url : {"rtmp://h/app", "RTMPS://h:443/a?x=\"y\"", "rtmpt://h/a"}) {
        EXPECT_TRUE(IsRepackagerUrl(url)) << url;
    }
    for (const char* url : {"", "rtmp:/h", "http://h", "-u", " rtmp://h", "rtmp://h/\x01"}) {
        EXPECT_FALSE(IsRepackagerUrl(url)) << url;
    }
    EXPECT_TRUE(IsRepackagerTicket(""));
    EXPECT_TRUE(IsRepackagerTicket(std::string(1024, 'a')));
    EXPECT_FALSE(IsRepackagerTicket(std::string(1025, 'a')));
    EXPECT_FALSE(IsRepackagerTicket("a\tb"));
    EXPECT_EQ(BuildRepackagerArguments("rtmp://h/a", "t\" -m 1", 42, false),
              (std::vector<std::string>{"-u", "rtmp://h/a", "-t", "t\" -m 1", "-m", "42"}));
    EXPECT_EQ(BuildRepackagerArguments("", "", 7, true).back(), "-b");
}

// The launch is logged with the URL's place but not its user information, query or fragment,
// where a stream's password or token may stand.
TEST(ControlQueryTest, RepackagerLaunchLogsNoCredentialsOfItsUrl)
{
    NsTest::ScopedLogCapture log(0);
    {
        CRepackagerLauncher launcher("/bin/true", false);
        ASSERT_EQ(launcher.Launch("rtmp://alice:Password1@media.example:1935/live/feed?token=Token2#Fragment3", "t"),
                  RepackagerStart::kStarted);
    }
    bool named = false;
    for (const auto& record : log->records()) {
        for (const char* secret : {"alice", "Password1", "Token2", "Fragment3"}) {
            EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
        }
        named |= record.message.find("rtmp://media.example:1935/live/feed") != std::string::npos;
    }
    EXPECT_TRUE(named);
}

} // namespace
