/*
 * Checks which files CleanUpLogFolder removes from one folder: only names that pass the own-name
 * rule, older than the hour limit, not marked as in use and lying directly in the folder; a
 * symbolic link with an own name and its old target both remain. Every case file gets its
 * modification time set back from a single now, which is also passed to the cleanup, so the ages
 * are exact to the minute. IsOwnLogFileName is checked on its own for the name rule.
 */
#include "supervisor/LogCleanup.h"

#include "platform/LogFileInUse.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

namespace fs = std::filesystem;
using namespace NsSupervisor;

namespace {

struct FileCase {
    const char* name;
    int64_t ageMinutes;
    bool removed;
    bool inUse = false; // still written by a running process
};

TEST(LogCleanupTest, RemovesOnlyTheSystemsOwnOldLogsInTheFolder)
{
    // mkdtemp fills in the XXXXXX in the array itself, which is why the pattern is a writable char
    // array.
    char pattern[] = "/tmp/calvane-logs-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path folder(pattern);
    fs::create_directory(folder / "sub");
    const auto now = std::chrono::system_clock::now();
    const FileCase files[] = {
        {"MasterLog_1_2_0.log", 25 * 60, true},
        {"CalvaneCoreLog_3_4_1.log", 48 * 60, true},
        {"MasterLog_1_2_1.log", 24 * 60 + 59, false}, // 24 whole hours: not above the limit
        {"MasterLog_1_2_2.LOG", 48 * 60, false},
        {"MasterLog_1_2_3.log.1", 48 * 60, false},
        {"other.log", 48 * 60, false},
        {"MasterLog_1_2.log", 48 * 60, false},
        {"CalvaneCoreLog_5_6_0.log", 48 * 60, false, true}, // a worker idle for that long
        {"MasterLog_7_8_0.log", 48 * 60, false, true},
        {"sub/MasterLog_9_9_9.log", 48 * 60, false},
    };
    // The marks live until the test ends, so the marked files count as in use while the cleanup
    // runs.
    std::vector<std::unique_ptr<CLogFileInUseMark>> marks;
    for (const auto& file : files) {
        const fs::path path = folder / file.name;
        std::ofstream(path) << "x";
        // from_sys converts the system time into the file clock, so each age counts back from the
        // same now the cleanup gets.
        fs::last_write_time(path, fs::file_time_type::clock::from_sys(
                                      now - std::chrono::minutes(file.ageMinutes)));
        if (file.inUse) {
            marks.push_back(std::make_unique<CLogFileInUseMark>(path.string()));
        }
    }
    // A link with an own name to an old foreign file: neither is touched.
    const fs::path foreign = folder / "sub" / "foreign.txt";
    std::ofstream(foreign) << "x";
    fs::last_write_time(foreign, fs::file_time_type::clock::from_sys(now - std::chrono::hours(100)));
    // The link's name passes the own-name rule and its target is 100 hours old, yet both are
    // expected to stay.
    fs::create_symlink(foreign, folder / "MasterLog_link_0.log");

    // The limit is 24 hours; MasterLog_1_2_1.log at 24 h 59 min stays while 25 h is removed.
    CleanUpLogFolder(folder.string(), 24, now);
    for (const auto& file : files) {
        EXPECT_EQ(fs::exists(folder / file.name), !file.removed) << file.name;
    }
    EXPECT_TRUE(fs::exists(foreign));
    EXPECT_TRUE(fs::is_symlink(folder / "MasterLog_link_0.log"));
    fs::remove_all(folder);
}

TEST(LogCleanupTest, OwnNames)
{
    EXPECT_TRUE(IsOwnLogFileName("MasterLog_12_34_0.log"));
    EXPECT_TRUE(IsOwnLogFileName("CalvaneCoreLog_12_34_0.log"));
    // The name must end in .log with nothing after it.
    EXPECT_FALSE(IsOwnLogFileName("MasterLog_12_34_0.log.gz"));
    EXPECT_FALSE(IsOwnLogFileName("syslog.log"));
    EXPECT_FALSE(IsOwnLogFileName(".log"));
    // The parts after the prefix must be numbers; a word there fails.
    EXPECT_FALSE(IsOwnLogFileName("MasterLog_notes.log"));
}

} // namespace
