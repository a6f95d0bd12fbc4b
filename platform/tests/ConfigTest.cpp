// config.ini reading and the [Logging] section.

#include "platform/Config.h"
#include "platform/Folders.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/property_tree/ini_parser.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Writes config.ini into the temporary folder and loads it for a program path in that folder, so
// the file counts as lying beside the program.
ConfigTree treeOf(const NsTest::TempDir& temp, const std::string& ini)
{
    std::ofstream(temp / "config.ini") << ini;
    ConfigTree tree;
    LoadConfigIni(temp / "program", tree);
    return tree;
}

// The tree of `ini` read in memory. Death tests use it: their child process leaves through
// exit, so a folder it made would stay behind.
ConfigTree treeOfText(const std::string& ini)
{
    std::istringstream text(ini);
    ConfigTree tree;
    boost::property_tree::read_ini(text, tree);
    return tree;
}

} // namespace

// Keys are section.name; a missing key gives the default, or an empty optional from
// ReadConfigValue.
TEST(Config, LoadsTheFileBesideTheProgram)
{
    NsTest::TempDir temp;
    const ConfigTree tree = treeOf(temp, "[Global]\nwsport=8080\n");
    EXPECT_EQ(GetConfigValue<int>(tree, "Global.wsport", 0), 8080);
    EXPECT_EQ(GetConfigValue<int>(tree, "Global.missing", 7), 7);
    EXPECT_FALSE(ReadConfigValue<int>(tree, "Nothing.here"));
}

// The old contents are dropped even when the file is missing, and an unclosed section header also
// leaves an empty tree.
TEST(Config, MissingOrBrokenFileGivesAnEmptyTree)
{
    NsTest::TempDir temp;
    ConfigTree tree;
    tree.put("old.value", 1);
    LoadConfigIni(temp / "program", tree);
    EXPECT_TRUE(tree.empty());

    const ConfigTree broken = treeOf(temp, "[Logging\nlogLevel=1\n");
    EXPECT_TRUE(broken.empty());
}

// Defaults are the program folder, level 2, size 10 and flush 0. Levels 7 and -1 fall back to 2
// while 0 is kept, and a file size of 0 falls back to 10. An absolute folder gains a trailing
// slash and is created, while one that cannot be created falls back to the program folder.
TEST(Config, LoggingSectionTable)
{
    NsTest::TempDir temp;
    const std::string program = GetModuleFolder();
    const std::string absolute = temp / "x/y/z";
    struct Case {
        std::string ini;
        std::string folder;
        int32_t level;
        int32_t size;
        int32_t flush;
    };
    const Case cases[] = {
        {"[Global]\nx=1\n", program, 2, 10, 0},
        {"[Logging]\nlogLevel=7\n", program, 2, 10, 0},
        {"[Logging]\nlogLevel=0\n", program, 0, 10, 0},
        {"[Logging]\nlogLevel=-1\nlogFileSize=0\n", program, 2, 10, 0},
        {"[Logging]\nlogLevel=5\nlogFileSize=25\nlogFlushInterval=3\n", program, 5, 25, 3},
        {"[Logging]\nlogs=" + absolute + "\n", absolute + "/", 2, 10, 0},
        {"[Logging]\nlogs=/proc/cannot-create/here\n", program, 2, 10, 0},
    };
    for (const auto& c : cases) {
        const ConfigTree tree = treeOf(temp, c.ini);
        const LogConfig config = ReadLoggingConfig(tree);
        EXPECT_EQ(config.logFolder, c.folder) << c.ini;
        EXPECT_EQ(config.logLevel, c.level) << c.ini;
        EXPECT_EQ(config.logFileSize, c.size) << c.ini;
        EXPECT_EQ(ReadLogFlushInterval(tree), c.flush) << c.ini;
    }
    EXPECT_TRUE(IsDirectory(absolute));
}

// A relative name is placed under the program folder and created there, outside the temporary
// folder, so it is removed by hand.
TEST(Config, RelativeLogFolderIsBelowTheProgram)
{
    NsTest::TempDir temp;
    const std::string name = "logs-test-" + std::to_string(::getpid());
    const LogConfig config = ReadLoggingConfig(treeOf(temp, "[Logging]\nlogs=" + name + "\n"));
    EXPECT_EQ(config.logFolder, GetModuleFolder() + name + "/");
    EXPECT_TRUE(IsDirectory(config.logFolder));
    std::filesystem::remove_all(config.logFolder);
}

// The threadsafe style runs each death test in a fresh process. Text that does not convert,
// including "1.5" for an integer, exits with code 1 and a message naming the Logging key.
TEST(ConfigDeathTest, ValueThatDoesNotConvertExitsWithCodeOne)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* const bad[] = {"logLevel=abc", "logFileSize=12MB", "logFlushInterval=1.5"};
    for (const char* line : bad) {
        const ConfigTree tree = treeOfText(std::string("[Logging]\n") + line + "\n");
        EXPECT_EXIT(
            {
                ReadLoggingConfig(tree);
                ReadLogFlushInterval(tree);
            },
            ::testing::ExitedWithCode(1), "Configuration key Logging\\.");
    }
}

// Plain unsigned text and negative signed text read normally, but "-1" and even "-0" exit with
// code 1 when read as an unsigned type.
TEST(ConfigDeathTest, NegativeTextForAnUnsignedValueExitsWithCodeOne)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ConfigTree tree = treeOfText("[Performance]\nthreads=-1\nzero=-0\nplain=4\nsigned=-3\n");
    EXPECT_EQ(GetConfigValue<uint32_t>(tree, "Performance.plain", 0), 4u);
    EXPECT_EQ(GetConfigValue<int32_t>(tree, "Performance.signed", 0), -3);
    EXPECT_EXIT(ReadConfigValue<uint32_t>(tree, "Performance.threads"), ::testing::ExitedWithCode(1),
                "Configuration key Performance\\.threads");
    EXPECT_EXIT(ReadConfigValue<uint64_t>(tree, "Performance.zero"), ::testing::ExitedWithCode(1),
                "Configuration key Performance\\.zero");
}
