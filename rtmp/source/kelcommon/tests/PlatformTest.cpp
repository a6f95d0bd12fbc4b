#include "CapturingLogger.h"
#include "TempDir.h"

#include "rtmp/Exception.h"
#include "rtmp/Platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <unistd.h>

// Tests platform helpers: path handling, directory creation and checks, bounded formatting and
// copying, host, process and clock facts, event handles and atomics.
TEST(PlatformPaths, SeparatorsAndFolders)
{
    EXPECT_EQ(Platform::DirectorySeparator(), "/");
    // Each backslash becomes a forward slash.
    EXPECT_EQ(Platform::FileSystem::NormalizeDirectorySeparator("a\\b/c\\d.txt"), "a/b/c/d.txt");
    EXPECT_EQ(Platform::FileSystem::StripFileNameFromPath("dir1/dir2/file.bin"), "dir1/dir2");
    // A path with no separator comes back unchanged.
    EXPECT_EQ(Platform::FileSystem::StripFileNameFromPath("file.bin"), "file.bin");
}

TEST(PlatformPaths, CreateDirMakesEveryMissingLevel)
{
    NsTest::TempDir temp;
    // Both missing levels are made in one call.
    Platform::FileSystem::CreateDir(temp / "one/two");
    EXPECT_TRUE(Platform::FileSystem::CheckDirExists(temp / "one/two"));

    // A relative path whose first folder is missing ends (and is made below the current folder).
    const auto previous = std::filesystem::current_path();
    // Makes the relative path land inside temp; the previous folder is restored before the checks.
    std::filesystem::current_path(temp.path());
    Platform::FileSystem::CreateDir("rel/a/b");
    std::filesystem::current_path(previous);
    EXPECT_TRUE(Platform::FileSystem::CheckDirExists(temp / "rel/a/b"));
}

TEST(PlatformPaths, ChecksAndSubDirs)
{
    NsTest::TempDir temp;
    std::filesystem::create_directory(temp / "x");
    std::filesystem::create_directory(temp / "y");
    std::ofstream(temp / "file.txt") << "data";

    NsTest::ScopedLogger logger(NsCommon::LogAssert);
    EXPECT_TRUE(Platform::FileSystem::CheckDirExists(temp.path()));
    EXPECT_FALSE(Platform::FileSystem::CheckDirExists(temp / "missing"));
    EXPECT_EQ(logger->count(), 0u);
    // A path that names a file gives false and logs one assertion record, while a missing path
    // logs nothing.
    EXPECT_FALSE(Platform::FileSystem::CheckDirExists(temp / "file.txt"));
    EXPECT_EQ(logger->count(), 1u);
    EXPECT_TRUE(Platform::FileSystem::CheckFileExists(temp / "file.txt"));
    EXPECT_FALSE(Platform::FileSystem::CheckFileExists(temp / "missing"));

    // A trailing double slash is accepted. Only folders are listed, so file.txt is left out, and
    // the list is sorted before comparing.
    auto dirs = Platform::GetSubDirs(temp.path() + "//");
    std::sort(dirs.begin(), dirs.end());
    EXPECT_EQ(dirs, (std::vector<std::string>{"x", "y"}));
    EXPECT_TRUE(Platform::GetSubDirs("///").empty());
    EXPECT_TRUE(Platform::GetSubDirs(temp / "missing").empty());
    EXPECT_FALSE(Platform::GetCurrentWorkingDirectory().empty());
}

TEST(PlatformText, FormattingIsBoundedAndCopiesAreChecked)
{
    char buffer[8];
    // "12-ab" is 5 characters and fits the 8-byte buffer.
    EXPECT_EQ(Platform::VsPrintf(buffer, sizeof buffer, "%d-%s", 12, "ab"), 5);
    EXPECT_STREQ(buffer, "12-ab");
    // The 12-character text is cut to 7 characters plus the terminator, and the return value is 7,
    // the number of characters written.
    EXPECT_EQ(Platform::VsPrintf(buffer, sizeof buffer, "%s", "far too long"), 7);
    EXPECT_STREQ(buffer, "far too");

    // A count of 3 copies "abc" and returns 0.
    EXPECT_EQ(Platform::StrNCpy(buffer, sizeof buffer, "abcdef", 3), 0);
    EXPECT_STREQ(buffer, "abc");
    // A count of 100 is larger than the buffer, so the call returns nonzero and leaves an empty
    // string.
    EXPECT_NE(Platform::StrNCpy(buffer, sizeof buffer, "far too long", 100), 0);
    EXPECT_STREQ(buffer, "");
}

TEST(PlatformFacts, HostProcessAndClock)
{
    EXPECT_FALSE(Platform::GetHostName().empty());
    EXPECT_EQ(Platform::GetProcPID(), getpid());
    EXPECT_EQ(Platform::GetTimeString().size(), 24u);
    // IsNAN returns an int that is nonzero for NaN.
    EXPECT_NE(Platform::IsNAN(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(Platform::IsNAN(1.0), 0);

    const unsigned before = Platform::GetTime();
    Platform::Sleep(100);
    const unsigned elapsed = Platform::GetTime() - before; // unsigned difference survives the wrap
    // The elapsed time is at least the 100 passed to Sleep and under 5000.
    EXPECT_GE(elapsed, 100u);
    EXPECT_LT(elapsed, 5000u);

    // An empty module name gives the path of the running test program.
    const std::string program = Platform::SystemUtils::GetModulePath("");
    EXPECT_NE(program.find("kelcommon_test"), std::string::npos);
    EXPECT_THROW(Platform::SystemUtils::GetModulePath("no-such-module.so"), Exception);
}

TEST(PlatformEvents, WaitsAndInvalidHandles)
{
    auto event = Platform::Event::CreateEvt();
    ASSERT_TRUE(event);
    const auto start = std::chrono::steady_clock::now();
    // A wait with a timeout of 0 returns at once even though the event is not set.
    Platform::Event::WaitForEvent(event, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

    // Several sets before one wait give one wake-up.
    Platform::Event::SetEvent(event);
    Platform::Event::SetEvent(event);
    // The first wait consumes the signal, so the second one finds it cleared.
    EXPECT_TRUE(Platform::Event::WaitForEventSignalled(event, 0));
    EXPECT_FALSE(Platform::Event::WaitForEventSignalled(event, 0));

    Platform::Event::SetEvent(event);
    // The reset clears the set, so a 10 ms wait times out.
    Platform::Event::ResetEvent(event);
    EXPECT_FALSE(Platform::Event::WaitForEventSignalled(event, 10));
    Platform::Event::Close(event);

    // A default Handle is empty, and every call below must accept it; the wait with 0xFFFFFFFF
    // returns instead of blocking.
    Platform::Handle none;
    EXPECT_FALSE(none);
    Platform::Event::SetEvent(none);
    Platform::Event::WaitForEvent(none, 0xFFFFFFFFu);
    Platform::Threading::JoinThread(none);
    Platform::Threading::Close(none);
    Platform::Event::Close(none);
}

TEST(PlatformAtomics, IncrementAndDecrement)
{
    int value = 5;
    Platform::Atomic::AtomicIncrement(&value);
    Platform::Atomic::AtomicIncrement(&value);
    Platform::Atomic::AtomicDecrement(&value);
    // 5 + 1 + 1 - 1 gives 6.
    EXPECT_EQ(value, 6);
}
