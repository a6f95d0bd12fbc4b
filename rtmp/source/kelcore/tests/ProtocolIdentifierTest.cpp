/*
 * Checks URL parsing by the rtmp, rtmps and rtmpt identifiers against case tables: which URLs each
 * accepts, the host and port it extracts, and the exact warning logged on refusal. Also covers the
 * identifiers' fixed answers, a replaced default-port list, and the free helpers that split a URL
 * into scheme, host and port.
 */
#include "CapturingLogger.h"

#include "rtmp/Platform.h"
#include "rtmp/ProtocolIdentifier.h"

#include <gtest/gtest.h>

namespace {

struct UrlCase {
    const char* url;
    bool accepted;
    const char* host; // checked when accepted
    int port;
    const char* log;  // the warning logged, empty for none
};

// Each case gets its own logger, so warnings never carry over between cases. host and port start
// from the sentinels unset and -7 and are compared only when the URL is accepted.
void checkCases(const std::shared_ptr<IProtocolIdentifier>& identifier, std::initializer_list<UrlCase> cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        NsTest::ScopedLogger logger(NsCommon::LogAssert);
        std::string host = "unset";
        int port = -7;
        EXPECT_EQ(identifier->identify(c.url, host, port), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
        std::string warnings;
        for (const auto& record : logger->records()) {
            // Records that start with Assert failed are left out, leaving only the warning the
            // case names; an empty log field means none.
            if (record.text.rfind("Assert failed", 0) != 0) {
                warnings += record.text;
            }
        }
        EXPECT_EQ(warnings, c.log);
    }
}

} // namespace

TEST(ProtocolIdentifier, RtmpUrls)
{
    // Read from the table: no port means 1935, and the scheme matches in any case. Brackets around
    // an IPv6 host are removed. Ports outside 1..65535, or with non-digits, are refused. Brackets
    // and colons after the host stay in the path. Other schemes are refused without a warning.
    checkCases(createRtmpIdentifier(),
               {
                   {"rtmp://h/a", true, "h", 1935, ""},
                   {"rtmp://h:1936/a", true, "h", 1936, ""},
                   {"RTMP://h/a", true, "h", 1935, ""},
                   {"rtmp://h", true, "h", 1935, ""},
                   {"rtmp://h:1936", true, "h", 1936, ""},
                   {"rtmp://[::1]:1936/a", true, "::1", 1936, ""},
                   {"rtmp://[::1]/a", true, "::1", 1935, ""},
                   {"rtmp://h:65535/a", true, "h", 65535, ""},
                   {"rtmp://host/vod/mp4:clip", true, "host", 1935, ""},
                   // Brackets and colons in the path do not change the peer.
                   {"rtmp://h/a[b]c", true, "h", 1935, ""},
                   {"rtmp://allowed.example/app[127.0.0.1]", true, "allowed.example", 1935, ""},
                   {"rtmp://h/a:9", true, "h", 1935, ""},
                   {"rtmps://h/a", false, "", 0, ""},
                   {"rtmpt://h/a", false, "", 0, ""},
                   {"rtmp:///a", false, "", 0, "[RTMP Identifier]: Host not specified"},
                   {"rtmp://[::1/a", false, "", 0, "[RTMP Identifier]: Host not specified"},
                   {"h/a", false, "", 0, "[RTMP Identifier]: Protocol not specified"},
                   {"h:1935/a", false, "", 0, "[RTMP Identifier]: Protocol not specified"},
                   {"rtmp://h:x/a", false, "", 0, "[RTMP Identifier]: Invalid port"},
                   {"rtmp://h:0/a", false, "", 0, "[RTMP Identifier]: Invalid port"},
                   {"rtmp://h:65536/a", false, "", 0, "[RTMP Identifier]: Invalid port"},
                   {"rtmp://h:-5/a", false, "", 0, "[RTMP Identifier]: Invalid port"},
                   {"rtmp://h:-1/a", false, "", 0, "[RTMP Identifier]: Invalid port"},
                   {"rtmp://h:/a", false, "", 0, "[RTMP Identifier]: Invalid port"},
                   {"rtmp://h:19x/a", false, "", 0, "[RTMP Identifier]: Invalid port"},
                   {"rtmp://[::1]x/a", false, "", 0, "[RTMP Identifier]: Invalid port"},
               });
}

TEST(ProtocolIdentifier, LocalHostForm)
{
    std::string host;
    int port = 0;
    // A single slash after the scheme leaves no host part, which is read as this machine's host
    // name on the default port.
    ASSERT_TRUE(createRtmpIdentifier()->identify("rtmp:/app", host, port));
    EXPECT_EQ(host, Platform::GetHostName());
    EXPECT_EQ(port, 1935);
}

TEST(ProtocolIdentifier, RtmpsAndRtmptUrls)
{
    // Each identifier accepts only its own scheme, with 443 for rtmps and 80 for rtmpt.
    checkCases(createRtmpsIdentifier(), {{"rtmps://h/a", true, "h", 443, ""}, {"rtmp://h/a", false, "", 0, ""}});
    checkCases(createRtmptIdentifier(), {{"rtmpt://h/a", true, "h", 80, ""}, {"rtmps://h/a", false, "", 0, ""}});
}

TEST(ProtocolIdentifier, ConstantsAndDefaultPorts)
{
    NsTest::ScopedLogger logger(NsCommon::LogAssert);
    auto rtmp = createRtmpIdentifier();
    auto rtmps = createRtmpsIdentifier();
    auto rtmpt = createRtmptIdentifier();
    EXPECT_EQ(*rtmp->getDefaultPorts(), std::vector<int>{1935});
    EXPECT_EQ(*rtmps->getDefaultPorts(), std::vector<int>{443});
    EXPECT_EQ(*rtmpt->getDefaultPorts(), std::vector<int>{80});
    EXPECT_FALSE(rtmp->needsTunnelOrTls());
    EXPECT_TRUE(rtmps->needsTunnelOrTls());
    EXPECT_TRUE(rtmpt->isSupported());
    // setOptions with null fails for both, but only rtmps logs it.
    EXPECT_FALSE(rtmp->setOptions(nullptr));
    EXPECT_EQ(logger->count(), 0u);
    EXPECT_FALSE(rtmps->setOptions(nullptr));
    EXPECT_EQ(logger->count(), 1u);

    auto ports = std::make_shared<std::vector<int>>(std::vector<int>{1936, 1937});
    // The new list comes back as the same shared pointer, yet identify still fills in 1935.
    rtmp->setDefaultPorts(ports);
    EXPECT_EQ(rtmp->getDefaultPorts(), ports);
    std::string host;
    int port = 0;
    ASSERT_TRUE(rtmp->identify("rtmp://h/a", host, port));
    EXPECT_EQ(port, 1935); // the protocol's port, not the list's

    std::shared_ptr<IInterface> answer;
    // queryInterface answers for IProtocolIdentifier and leaves the answer empty for IEventSource.
    rtmp->queryInterface(answer, IID_IProtocolIdentifier);
    EXPECT_TRUE(answer);
    rtmp->queryInterface(answer, IID_IEventSource);
    EXPECT_FALSE(answer);
}

TEST(UrlParts, PiecesOfAUrl)
{
    // The scheme is read only when :// or :/ follows it at the very start. A port with leading
    // zeros parses, and one too large gives kUrlInvalidPort, while no port gives kUrlNoPort.
    EXPECT_EQ(getUrlScheme("rtmp://h/a"), "rtmp");
    EXPECT_EQ(getUrlScheme("rtmp:/a"), "rtmp");
    EXPECT_EQ(getUrlScheme("a/rtmp://h"), "");
    EXPECT_EQ(getUrlHost("x/y://h/a"), "");
    EXPECT_EQ(getUrlHost("nothing"), "");
    EXPECT_EQ(getUrlPort("rtmp://h/a"), kUrlNoPort);
    EXPECT_EQ(getUrlPort("rtmp:/a"), kUrlNoPort);
    EXPECT_EQ(getUrlPort("rtmp://h:01935/a"), 1935);
    EXPECT_EQ(getUrlPort("rtmp://h:99999999999/a"), kUrlInvalidPort);
}
