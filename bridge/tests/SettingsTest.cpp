// The worker's keys of config.ini.

#include "bridge/BrowserJson.h"
#include "bridge/CalvaneServer.h"
#include "bridge/CoreSettings.h"
#include "bridge/RtmpAccessFilter.h"

#include "media/DashSettings.h"

#include <boost/property_tree/ini_parser.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace NsBridge;

namespace {

CoreSettings readSettings(const std::string& ini)
{
    std::istringstream text(ini);
    ConfigTree tree;
    boost::property_tree::read_ini(text, tree);
    return ReadCoreSettings(tree);
}

TEST(SettingsTest, ThresholdsAndTheirCorrections)
{
    const struct {
        std::string ini;
        uint32_t keyFrames, segments, audioFrames, audioDrops, disconnectionThreads;
    } cases[] = {
        {"[Performance]\n", 3, 2, 40, 20, 5},
        {"[Performance]\nVideoKeyFrameThreshold=0\n", 3, 2, 40, 20, 5},
        {"[Performance]\nVideoKeyFrameThreshold=1\nVideoSegmentsToDrop=5\n", 1, 2, 40, 20, 5},
        {"[Performance]\nAudioFrameThreshold=10\n", 3, 2, 10, 20, 5},
        {"[Performance]\nAudioFrameThreshold=50\nAudioFramesToDrop=30\n", 3, 2, 50, 30, 5},
        {"[Performance]\nDisconnectionThreads=0\n", 3, 2, 40, 20, 1},
    };
    for (const auto& testCase : cases) {
        const CoreSettings settings = readSettings(testCase.ini);
        EXPECT_EQ(settings.VideoKeyFrameThreshold, testCase.keyFrames) << testCase.ini;
        EXPECT_EQ(settings.VideoSegmentsToDrop, testCase.segments) << testCase.ini;
        EXPECT_EQ(settings.AudioFrameThreshold, testCase.audioFrames) << testCase.ini;
        EXPECT_EQ(settings.AudioFramesToDrop, testCase.audioDrops) << testCase.ini;
        EXPECT_EQ(settings.DisconnectionThreads, testCase.disconnectionThreads) << testCase.ini;
    }
}

TEST(SettingsTest, OtherValues)
{
    const CoreSettings settings = readSettings("[Global]\nhttpport=-3\n[LoadControl]\nMaxConnections=7\n"
                                               "IdleWebSocketDuration=300\n[Performance]\nMaxVideoPacketSize=0\n");
    EXPECT_EQ(settings.httpport, -3);
    EXPECT_EQ(settings.MaxConnections, 7u);
    EXPECT_EQ(settings.IdleWebSocketDuration, 300);
    EXPECT_EQ(GetMaxVideoPacketSize(), 1000u);
    readSettings("[Performance]\nMaxVideoPacketSize=1400\n");
    EXPECT_EQ(GetMaxVideoPacketSize(), 1400u);
}

// The DASH packagers read their segment sizes from the process-wide settings.
TEST(SettingsTest, DashSegmentSizesReachThePackagerSettings)
{
    readSettings("[Performance]\nDashFragmentSize=3\nAudioSampleBufferCount=7\n");
    EXPECT_EQ(GetDashFragmentSize(), 3u);
    EXPECT_EQ(GetAudioSampleBufferCount(), 7u);
    readSettings("[Performance]\nAudioSampleBufferCount=9\n");
    EXPECT_EQ(GetDashFragmentSize(), 3u) << "an absent key leaves its setting";
    EXPECT_EQ(GetAudioSampleBufferCount(), 9u);
    SetDashFragmentSize(1);
    SetAudioSampleBufferCount(20);
}

TEST(SettingsTest, FilterPatternsSplitOnSingleBlanks)
{
    EXPECT_EQ(SplitAndTrim("abc  [ ^rtmps?://"), (std::vector<std::string>{"abc", "", "[", "^rtmps?://"}));
    EXPECT_EQ(SplitAndTrim("abc\tdef"), (std::vector<std::string>{"abc\tdef"}));
    const CoreSettings settings = readSettings("[AccessControl]\nRtmpFilterString=abc  [ ^rtmps?://\n");
    ASSERT_EQ(settings.RtmpFilterString.size(), 2u);
    EXPECT_TRUE(boost::regex_search("rtmp://host/app", settings.RtmpFilterString[1]));
    EXPECT_FALSE(boost::regex_search("http://host/app", settings.RtmpFilterString[1]));
}

TEST(SettingsTest, TheShippedConfigLetsBrowsersReachOnlyTheLocalRtmpServer)
{
    std::ifstream file(REPOSITORY_CONFIG_INI);
    ASSERT_TRUE(file.is_open());
    const CoreSettings settings = readSettings(std::string(std::istreambuf_iterator<char>(file), {}));
    const struct {
        const char* url;
        bool allowed;
    } cases[] = {
        {"rtmp://127.0.0.1:1935/live/stream", true},
        {"rtmp://localhost/live", true},
        {"rtmp://127.0.0.1:9000/healthCheck", false},
        {"rtmp://127.0.0.1:19350/live", false},
        {"rtmp://169.254.169.254/latest/meta-data", false},
        {"rtmpt://127.0.0.1:80/live", false},
        {"rtmps://127.0.0.1:1935/live", false},
        {"rtmp://localhost.example.com/live", false},
        {"rtmp://media.example.com/127.0.0.1:1935/", false},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(IsRtmpUrlAllowed(settings.RtmpFilterString, testCase.url), testCase.allowed) << testCase.url;
    }
}

// The README's examples as a reader copies them: its [AccessControl] block is taken as a
// config.ini, and its example exchange's JSON as the worker reads a browser's text.
std::vector<std::string> readmeCodeLines()
{
    std::ifstream file(REPOSITORY_README);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        if (line.rfind("    ", 0) == 0) {
            lines.push_back(line.substr(4));
        }
    }
    return lines;
}

TEST(SettingsTest, TheReadmesFilterExampleTakesTheApplicationWithAndWithoutItsSlash)
{
    const auto lines = readmeCodeLines();
    std::string ini;
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i] == "[AccessControl]" && lines[i + 1].rfind("RtmpFilterString=", 0) == 0) {
            ini = lines[i] + "\n" + lines[i + 1] + "\n";
        }
    }
    ASSERT_FALSE(ini.empty()) << "no [AccessControl] example in " << REPOSITORY_README;
    const CoreSettings settings = readSettings(ini);
    ASSERT_EQ(settings.RtmpFilterString.size(), 2u) << ini;
    const struct {
        const char* url;
        bool allowed;
    } cases[] = {
        {"rtmp://127.0.0.1:1935/live", true},        {"rtmp://127.0.0.1:1935/live/", true},
        {"rtmp://127.0.0.1:1935/live/stream", true}, {"rtmp://127.0.0.1:1935/live?ticket=1", true},
        {"rtmps://media.example.com:443/app", true}, {"rtmp://127.0.0.1:1935/livex", false},
        {"rtmp://127.0.0.1:1935/other", false},      {"rtmp://media.example.com.evil.org/app", false},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(IsRtmpUrlAllowed(settings.RtmpFilterString, testCase.url), testCase.allowed) << testCase.url;
    }
}

TEST(SettingsTest, TheReadmesExampleMessagesAreJsonTheWorkerReads)
{
    size_t messages = 0;
    for (const std::string& line : readmeCodeLines()) {
        if (line.rfind("-> ", 0) != 0 && line.rfind("<- ", 0) != 0) {
            continue;
        }
        const auto parsed = ParseBrowserText(line.data() + 3, line.size() - 3);
        ASSERT_TRUE(parsed) << line;
        EXPECT_TRUE(parsed->isObject() && (*parsed)["type"].isString() && (*parsed)["method"].isString()) << line;
        if (line[0] == '<') {
            EXPECT_EQ(ToCompactJson(*parsed), line.substr(3)) << "the worker writes it so";
        }
        ++messages;
    }
    EXPECT_GE(messages, 6u);
}

TEST(SettingsTest, ReportedUrlHidesCredentialsAndStaysShort)
{
    const struct {
        std::string url;
        std::string shown;
    } cases[] = {
        {"rtmp://host/app/inst", "rtmp://host/app/inst"},
        {"rtmp://user:secret@host:1935/app?ticket=abc#x", "rtmp://host:1935/app"},
        {"rtmps://host/app?u=a@b", "rtmps://host/app"},
        {"rtmp://host/" + std::string(300, 'a'), "rtmp://host/" + std::string(188, 'a')},
        {"rtmp://h/" + std::string(190, 'a') + "\xC3\xA9", "rtmp://h/" + std::string(190, 'a')},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(ReportedRtmpUrl(testCase.url), testCase.shown);
    }
}

} // namespace
