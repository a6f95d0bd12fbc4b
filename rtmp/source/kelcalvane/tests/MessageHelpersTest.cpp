/*
 * Tests the message helpers: field readers on raw message-header bytes, the API version setting,
 * stream names taken from file paths, and host, application and instance taken from URLs.
 */
#include "AmfTesting.h"

#include "rtmp/MessageHelpers.h"
#include "rtmp/Platform.h"

#include <gtest/gtest.h>

using namespace NsKelCalvane;
using NsTest::hex;
using NsTest::input;

TEST(MessageHelpers, HeaderFields)
{
    // The header is eleven bytes: type 09, a three-byte length 00 01 2C = 300, a three-byte time
    // 00 03 E8 = 1000, one more time byte, then a three-byte stream id 00 00 05 = 5.
    auto header = input(hex("09 00 01 2C 00 03 E8 00 00 00 05"));
    EXPECT_EQ(getMsgType(header), 9u);
    EXPECT_EQ(getMsgLen(header), 300u);
    EXPECT_EQ(getMsgTime(header), 1000u);
    EXPECT_EQ(getMsgStreamId(header), 5u);
    // The eighth byte is the top byte of the time: 0x01 << 24 = 16777216.
    EXPECT_EQ(getMsgTime(input(hex("00 00 00 00 00 00 00 01"))), 16777216u);
    // A reader returns 0xFFFFFFFF when the input ends before its field does: the length needs 4
    // bytes, the time 8, the stream id 11, and the type 1.
    EXPECT_EQ(getMsgLen(input(hex("09 00 01"))), 0xFFFFFFFFu);
    EXPECT_EQ(getMsgTime(input(hex("09 00 01 2C 00 03 E8"))), 0xFFFFFFFFu);
    EXPECT_EQ(getMsgStreamId(input(hex("09 00 01 2C 00 03 E8 00 00 00"))), 0xFFFFFFFFu);
    EXPECT_EQ(getMsgType(input("")), 0xFFFFFFFFu);
}

TEST(MessageHelpers, ApiVersion)
{
    EXPECT_EQ(getApiVersion(), kApiVersion1);
    setApiVersion(kApiVersion0);
    EXPECT_EQ(getApiVersion(), kApiVersion0);
    // The version is kept between calls, so it is set back to version 1 for the tests that run
    // later.
    setApiVersion(kApiVersion1);
}

TEST(MessageHelpers, StreamNames)
{
    // The name is the last path segment without its final extension: "a/b.c.d" gives "b.c", and
    // the dot in the directory of "a.b/c" is not taken as one.
    const std::pair<const char*, const char*> cases[] = {
        {"/vod/clip.flv", "clip"}, {"clip", "clip"}, {"a.b/c", "c"}, {"a/b.c.d", "b.c"}, {"", ""},
    };
    for (const auto& [path, name] : cases) {
        EXPECT_EQ(getStreamNameFromFile(path), name) << path;
    }
}

TEST(MessageHelpers, HostsAndApplications)
{
    // The port is dropped, "rtmp:/" with no host gives the local host name, and a URL with no
    // scheme leaves `host` as it was.
    const std::pair<const char*, std::string> hosts[] = {
        {"rtmp://h1:1935/live/x", "h1"},
        {"rtmps://h2/live", "h2"},
        {"rtmp:/live", Platform::GetHostName()},
        {"h3/live", "kept"},
    };
    for (const auto& [url, expected] : hosts) {
        std::string host = "kept";
        getHostFromUrl(url, host);
        EXPECT_EQ(host, expected) << url;
    }

    struct Case {
        const char* url;
        const char* application;
        const char* instance;
    };
    // The application is the first path segment and the instance is all that follows, slashes
    // included. A missing part leaves its output as it was, while a bare trailing slash gives an
    // empty application.
    const Case cases[] = {
        {"rtmp://h1:1935/live/room/7", "live", "room/7"},
        {"rtmp://h1/live", "live", "kept"},
        {"rtmp:/live/x", "live", "x"},
        {"rtmp://h1", "kept", "kept"},
        {"rtmp://h1/", "", "kept"},
    };
    for (const auto& c : cases) {
        std::string application = "kept";
        std::string instance = "kept";
        getApplicationFromUrl(c.url, application, instance);
        EXPECT_EQ(application, c.application) << c.url;
        EXPECT_EQ(instance, c.instance) << c.url;
    }
}
