/*
 * Checks ReadMasterConfig, which turns an INI tree and command-line overrides into an optional
 * MasterConfig: ports come from the overrides when given and from [Global] otherwise, other keys
 * have defaults, values out of range give an empty result with a logged reason, and values that do
 * not convert end the process with code 1. FormatSettingsBlock is checked on a parsed result for
 * its layout and for leaving the password out. parse feeds INI text through boost's ini_parser, so
 * every case is written as plain text.
 */
#include "supervisor/MasterConfig.h"

#include "LogCapture.h"

#include <boost/property_tree/ini_parser.hpp>
#include <gtest/gtest.h>

#include <sstream>

using namespace NsSupervisor;

namespace {

ConfigTree parse(const std::string& text)
{
    ConfigTree tree;
    std::istringstream input(text);
    // read_ini throws on malformed text; every case here is well formed INI, so a throw would fail
    // the test.
    boost::property_tree::ini_parser::read_ini(input, tree);
    return tree;
}

struct PortCase {
    const char* ini;
    // Filled in order as ws port, control port and console flag; a port of 0 leaves that port to
    // config.ini, as the cases show.
    CommandLineOverrides overrides;
    int32_t wsPort;
    int32_t controlPort;
    int32_t coreBasePort;
};

TEST(MasterConfigTest, PortsFollowTheCommandLineThenGlobal)
{
    // The core base port is the ws port plus one unless [Global] sets coreBasePort, which wins
    // even over an overridden ws port: 9000 gives 9001, but coreBasePort=9500 gives 9500; the last
    // case has no wsport in the INI and gets it from the command line.
    const PortCase cases[] = {
        {"[Global]\nwsport=8000\nhttpport=8100\n", {}, 8000, 8100, 8001},
        {"[Global]\nwsport=8000\nhttpport=8100\n", {9000, 9100, true}, 9000, 9100, 9001},
        {"[Global]\nwsport=8000\nhttpport=8100\ncoreBasePort=9500\n", {9000, 0, true}, 9000, 8100, 9500},
        {"[Global]\nhttpport=8100\n", {9000, 0, true}, 9000, 8100, 9001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        const auto config = ReadMasterConfig(parse(c.ini), c.overrides);
        ASSERT_TRUE(config);
        EXPECT_EQ(config->nWSBasePort, c.wsPort);
        EXPECT_EQ(config->nHealthCheckPort, c.controlPort);
        EXPECT_EQ(config->nCoreBasePort, c.coreBasePort);
        // The console flag of the overrides becomes bypass mode; empty overrides leave it false.
        EXPECT_EQ(config->bBypassMode, c.overrides.console);
    }
}

TEST(MasterConfigTest, DefaultsAndEveryKey)
{
    // The least an INI needs to pass: the two ports; every other value comes from its default.
    const auto defaults = ReadMasterConfig(parse("[Global]\nwsport=1\nhttpport=2\n"), {});
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->nMaxConnections, 50);
    EXPECT_EQ(defaults->nLoadFactor, 80);
    EXPECT_EQ(defaults->nMinUnderloadedCores, 2);
    EXPECT_EQ(defaults->nMaxCalvaneCores, 20);
    EXPECT_EQ(defaults->nMaxFailedCoreLaunch, 3u);
    EXPECT_EQ(defaults->healthCheckInterval, 2000);
    EXPECT_EQ(defaults->cooldownInterval, 10000);
    EXPECT_EQ(defaults->httpTimeout, 1000);
    EXPECT_EQ(defaults->readynessTimeout, 1000);
    EXPECT_EQ(defaults->zombieTerminationTimeout, 120u);
    EXPECT_EQ(defaults->nWsAcceptorThreadCount, 5u);

    // Every key is set away from its default so that a key read under a wrong name would show;
    // AllowRepackagingCores=1 shows that 1 is read as true.
    const auto config = ReadMasterConfig(parse("[Global]\nwsport=1\nhttpport=2\n"
                                               "[authentication]\nusername=ops\npassword=secret\n"
                                               "[LoadControl]\nMaxConnections=7\nLoadPercent=60\n"
                                               "MinUnderloadedCores=1\nMaxCoreCount=4\nAllowRepublishingCores=true\n"
                                               "AllowRepackagingCores=1\nMaxFailedCoreLaunch=9\n"
                                               "TerminateZombieDuration=3\n"
                                               "[Performance]\nInternalHealthCheckInterval=1500\nCooldownPeriod=42\n"
                                               "WsDispatcherThreadCount=2\nHttpConnectionTimeout=300\n"
                                               "ReadyAfterLaunchTimeout=4000\n"),
                                         {});
    ASSERT_TRUE(config);
    EXPECT_EQ(config->szUserName, "ops");
    EXPECT_EQ(config->szPassword, "secret");
    EXPECT_EQ(config->nMaxConnections, 7);
    EXPECT_EQ(config->nLoadFactor, 60);
    EXPECT_EQ(config->nMinUnderloadedCores, 1);
    EXPECT_EQ(config->nMaxCalvaneCores, 4);
    EXPECT_TRUE(config->bAllowRepublishingCores);
    EXPECT_TRUE(config->bAllowRepackagingCores);
    EXPECT_EQ(config->nMaxFailedCoreLaunch, 9u);
    EXPECT_EQ(config->zombieTerminationTimeout, 3u);
    EXPECT_EQ(config->healthCheckInterval, 1500);
    EXPECT_EQ(config->cooldownInterval, 42);
    EXPECT_EQ(config->nWsAcceptorThreadCount, 2u);
    EXPECT_EQ(config->httpTimeout, 300);
    EXPECT_EQ(config->readynessTimeout, 4000);

    // The block is matched on names right-aligned to one width and on the zombie timeout printed
    // in minutes.
    const std::string block = FormatSettingsBlock(*config);
    EXPECT_EQ(block.find("secret"), std::string::npos);
    // 2 is wsport=1 plus one, as no coreBasePort is given.
    EXPECT_NE(block.find("\n              nCoreBasePort = 2\n"), std::string::npos);
    EXPECT_NE(block.find("\n   zombieTerminationTimeout = 3 minutes\n"), std::string::npos);
    // rfind from position 0 only tests whether the block begins with this line.
    EXPECT_EQ(block.rfind("Starting Config\n", 0), 0u);
}

TEST(MasterConfigTest, ValuesOutOfRangeAreRefused)
{
    // Each of these returns an empty result instead of ending the program; 999 for the
    // health-check interval is refused while 1500 passes above, and a minimum of 3 underloaded
    // workers cannot exceed a maximum of 2.
    const char* const bad[] = {
        "[Global]\nwsport=9001\n",                       // no control port
        "[LoadControl]\nMaxConnections=1\n",             // no ports at all
        "[Global]\nwsport=70000\nhttpport=9000\n",
        "[Global]\nwsport=-5\nhttpport=9000\n",
        "[Global]\nwsport=9001\nhttpport=9000\ncoreBasePort=65536\n",
        "[Global]\nwsport=9001\nhttpport=9000\n[LoadControl]\nMaxConnections=0\n",
        "[Global]\nwsport=9001\nhttpport=9000\n[LoadControl]\nMaxCoreCount=0\n",
        "[Global]\nwsport=9001\nhttpport=9000\n[LoadControl]\nMinUnderloadedCores=-1\n",
        "[Global]\nwsport=9001\nhttpport=9000\n[LoadControl]\nMinUnderloadedCores=3\nMaxCoreCount=2\n",
        "[Global]\nwsport=9001\nhttpport=9000\n[Performance]\nInternalHealthCheckInterval=999\n",
        "[Global]\nwsport=9001\nhttpport=9000\n[Performance]\nWsDispatcherThreadCount=0\n",
    };
    for (const char* ini : bad) {
        SCOPED_TRACE(ini);
        EXPECT_FALSE(ReadMasterConfig(parse(ini), {}));
    }
    // A port from the command line is refused as such, not as a value of config.ini.
    struct OverrideCase {
        CommandLineOverrides overrides;
        std::string line;
    };
    // A bad command-line port is reported with its flag; with both override ports 0 the INI value
    // 70000 is used and reported as coming from config.ini.
    const OverrideCase overridden[] = {
        {{70000, 0, true},
         "Bad value 70000 for [Global] wsport given with -p on the command line: allowed are 1 to 65535"},
        {{0, 65536, true},
         "Bad value 65536 for [Global] httpport given with -c on the command line: allowed are 1 to 65535"},
        {{0, 0, true}, "Bad value 70000 for [Global] wsport in config.ini: allowed are 1 to 65535"},
    };
    for (const auto& c : overridden) {
        // The refusal line is looked for in the captured log at level 5.
        NsTest::ScopedLogCapture log(0);
        EXPECT_FALSE(ReadMasterConfig(parse("[Global]\nwsport=70000\nhttpport=8100\n"), c.overrides));
        EXPECT_TRUE(log->contains(5, c.line)) << c.line;
    }
}

TEST(MasterConfigTest, ValuesThatDoNotConvertEndTheProgram)
{
    // These values are not out of range but fail to convert at all, so ReadMasterConfig exits with
    // code 1 instead of returning; -1 for the unsigned MaxFailedCoreLaunch falls in this group
    // too.
    const char* const bad[] = {
        "[Global]\nwsport=abc\nhttpport=9000\n",
        "[Global]\nwsport=9001\nhttpport=9000\n[LoadControl]\nMaxFailedCoreLaunch=-1\n",
        "[Global]\nwsport=9001\nhttpport=9000\n[LoadControl]\nAllowRepackagingCores=maybe\n",
        "[Global]\nwsport=9001\nhttpport=9000\n[Performance]\nReadyAfterLaunchTimeout=1s\n",
    };
    for (const char* ini : bad) {
        SCOPED_TRACE(ini);
        // EXPECT_EXIT runs the call in a separate death-test process, so the exit does not end the
        // test binary; the empty pattern accepts any output.
        EXPECT_EXIT(ReadMasterConfig(parse(ini), {}), testing::ExitedWithCode(1), "");
    }
}

} // namespace
