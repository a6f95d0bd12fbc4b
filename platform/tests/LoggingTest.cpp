// Level filter, timing lines, the start-up banner and the log file set-up.

#include "platform/LogFileInUse.h"
#include "platform/LogFileName.h"
#include "platform/LogFolderTrim.h"
#include "platform/LogLevel.h"
#include "platform/LogSetup.h"
#include "platform/StartupInfo.h"
#include "platform/TimingScope.h"

#include "LogCapture.h"
#include "TempDir.h"

#include <boost/log/core.hpp>
#include <boost/log/sources/logger.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/trivial.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

// The levels match the trivial severities from trace (0) to fatal (5). Level 2 drops debug but
// passes info. Level 5 drops error and passes fatal, so exactly three records are captured.
TEST(LogLevel, FilterPassesTheLevelAndAbove)
{
    NsTest::ScopedLogCapture capture(2);
    BOOST_LOG_TRIVIAL(debug) << "hidden";
    BOOST_LOG_TRIVIAL(info) << "shown";
    EXPECT_FALSE(LogLevelPasses(1));
    EXPECT_TRUE(LogLevelPasses(2));
    EXPECT_TRUE(SetLogLevel(0));
    EXPECT_TRUE(LogLevelPasses(0));
    BOOST_LOG_TRIVIAL(trace) << "now shown";
    EXPECT_TRUE(SetLogLevel(5));
    EXPECT_FALSE(LogLevelPasses(4));
    BOOST_LOG_TRIVIAL(error) << "hidden again";
    BOOST_LOG_TRIVIAL(fatal) << "fatal";
    const auto records = capture->records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].message, "shown");
    EXPECT_EQ(records[1].message, "now shown");
    EXPECT_EQ(records[2].message, "fatal");
}

// Level 6 and level -1 are refused and leave level 3 in place, so only the warning gets through.
TEST(LogLevel, OutOfRangeIsRefusedAndKeepsTheFilter)
{
    NsTest::ScopedLogCapture capture(3);
    EXPECT_FALSE(SetLogLevel(6));
    EXPECT_FALSE(SetLogLevel(-1));
    EXPECT_TRUE(LogLevelPasses(3));
    EXPECT_FALSE(LogLevelPasses(2));
    BOOST_LOG_TRIVIAL(info) << "still hidden";
    BOOST_LOG_TRIVIAL(warning) << "shown";
    ASSERT_EQ(capture->records().size(), 1u);
}

// Even at level 0, where everything with a severity passes, a record with no Severity attribute is
// filtered out. It never reaches the backend, which would otherwise store it as -1.
TEST(LogLevel, RecordWithoutSeverityDoesNotPass)
{
    NsTest::ScopedLogCapture capture(0);
    boost::log::sources::logger plain;
    BOOST_LOG(plain) << "no severity";
    EXPECT_TRUE(capture->records().empty());
}

// The duration is in nanoseconds and is truncated, not rounded: 1900000 ns gives 1ms, 999999 gives
// 0ms and 2500000000 gives 2500ms.
TEST(TimingScope, LineTruncatesMilliseconds)
{
    EXPECT_EQ(TimingLine("Handler::run", 1900000), "Timing :: Handler::run :: 1ms");
    EXPECT_EQ(TimingLine("x", 999999), "Timing :: x :: 0ms");
    EXPECT_EQ(TimingLine("x", 2500000000), "Timing :: x :: 2500ms");
}

// At level 1 the scope writes one debug-severity line when it ends. At level 2 the same scope
// writes nothing.
TEST(TimingScope, LogsAtDebugOnlyWhenDebugPasses)
{
    {
        NsTest::ScopedLogCapture capture(1);
        { TimingScope scope("CConnectionHandler::handleTextMessage"); }
        const auto records = capture->records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].severity, 1);
        EXPECT_EQ(records[0].message.rfind("Timing :: CConnectionHandler::handleTextMessage :: ", 0), 0u);
    }
    NsTest::ScopedLogCapture capture(2);
    { TimingScope scope("quiet"); }
    EXPECT_TRUE(capture->records().empty());
}

// 16 GiB gives "16" and 17/2 GiB gives "8.5". 1000000000 bytes is 0.9313225... GiB, shown with six
// significant digits as "0.931323".
TEST(StartupInfo, MemoryInGibibytes)
{
    EXPECT_EQ(FormatGibibytes(uint64_t{16} << 30), "16");
    EXPECT_EQ(FormatGibibytes((uint64_t{17} << 30) / 2), "8.5");
    EXPECT_EQ(FormatGibibytes(1000000000), "0.931323");
}

// All three banner lines are info (severity 2) and come in the order version, operating system,
// memory. The memory line ends in "GB".
TEST(StartupInfo, BannerLines)
{
    NsTest::ScopedLogCapture capture(2);
    LogStartupInfo();
    const auto records = capture->records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].message.rfind("Calvane Version ", 0), 0u);
    EXPECT_EQ(records[1].message.rfind("OS Version ", 0), 0u);
    EXPECT_EQ(records[2].message.rfind("Total memory ", 0), 0u);
    EXPECT_EQ(records[2].message.substr(records[2].message.size() - 2), "GB");
    for (const auto& record : records) {
        EXPECT_EQ(record.severity, 2);
    }
}

// The pattern is folder, prefix, pid, a tick field, and then Boost.Log's %N file counter before
// ".log".
TEST(LogSetup, FilePatternNamesProcessAndTick)
{
    const std::string pattern = LogFilePattern("/var/log/x/", "MasterLog_");
    const std::string head = "/var/log/x/MasterLog_" + std::to_string(::getpid()) + "_";
    EXPECT_EQ(pattern.rfind(head, 0), 0u);
    EXPECT_EQ(pattern.substr(pattern.size() - 7), "_%N.log");
}

// The umask starts as 0002. Setting up logging is expected to keep that bit and add 027, giving
// 0027. A new file's mode is then 0666 & ~0027 = 0640. The first file gets counter 0, and only the
// trace line is filtered out at level 1.
TEST(LogSetup, FileSinkWritesFormattedRecordsReadableByOwnerAndGroupOnly)
{
    NsTest::TempDir temp;
    LogConfig config;
    config.logFolder = temp.path() + "/";
    config.logLevel = 1;
    const mode_t originalMask = ::umask(0002);
    SetUpLogging("CalvaneCoreLog_", config, false);
    EXPECT_EQ(::umask(originalMask), 0027u) << "the earlier mask bits are kept and 027 added";
    BOOST_LOG_TRIVIAL(trace) << "filtered out";
    BOOST_LOG_TRIVIAL(debug) << "first line";
    FlushLog();
    boost::log::core::get()->remove_all_sinks();
    SetLogLevel(0);
    boost::log::core::get()->reset_filter();

    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(temp.path())) {
        files.push_back(entry.path());
    }
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    EXPECT_EQ(name.rfind("CalvaneCoreLog_" + std::to_string(::getpid()) + "_", 0), 0u);
    EXPECT_EQ(name.substr(name.size() - 6), "_0.log");

    struct stat status {};
    ASSERT_EQ(::stat(files[0].c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);

    std::ifstream file(files[0]);
    std::stringstream content;
    content << file.rdbuf();
    const std::string text = content.str();
    EXPECT_EQ(text.find("filtered out"), std::string::npos);
    // "[2026-01-01 10:00:00.123456] [0x00007f...] (debug) : first line"
    EXPECT_EQ(text.front(), '[');
    // A line has a bracketed timestamp, a bracketed thread id in hex, and the severity in
    // parentheses before " : " and the message.
    EXPECT_NE(text.find("] [0x"), std::string::npos);
    EXPECT_NE(text.find("] (debug) : first line\n"), std::string::npos);
}

namespace {

std::string fileText(const std::filesystem::path& path)
{
    std::ifstream file(path);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// The only file of `folder`, or an empty path.
std::filesystem::path onlyFile(const std::string& folder)
{
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        files.push_back(entry.path());
    }
    // If there is no file or more than one, the result is an empty path. fileText then reads
    // nothing and the find checks fail.
    return files.size() == 1 ? files[0] : std::filesystem::path();
}

// Takes the same steps as ScopedLogCapture's destructor, so the next test starts with no file sink
// and an open filter.
void removeLogSinks()
{
    boost::log::core::get()->remove_all_sinks();
    SetLogLevel(0);
    boost::log::core::get()->reset_filter();
}

} // namespace

// There is no FlushLog call here. The test expects the info line written before the warning to be
// in the file as well, so the warning's immediate flush also carries what was buffered before it.
TEST(LogSetup, EveryWarningReachesTheFileAtOnce)
{
    NsTest::TempDir temp;
    LogConfig config;
    config.logFolder = temp.path() + "/";
    config.logLevel = 2;
    SetUpLogging("CalvaneCoreLog_", config, false);
    BOOST_LOG_TRIVIAL(info) << "an info line";
    BOOST_LOG_TRIVIAL(warning) << "a warning line";
    const std::filesystem::path file = onlyFile(temp.path());
    const std::string written = fileText(file);
    EXPECT_NE(written.find("an info line\n"), std::string::npos) << written;
    EXPECT_NE(written.find("a warning line\n"), std::string::npos) << written;
    removeLogSinks();
}

// Files of an earlier boot whose process had this process's pid and a higher tick, as a service
// started at boot or a process in a container finds them.
TEST(LogSetup, TheFileBeingWrittenKeepsItsLinesBesideAnEarlierProcessOfTheSamePid)
{
    NsTest::TempDir temp;
    const std::string folder = temp.path() + "/";
    // These files share this process's pid, with a tick of 99999999999 and counters 0 to 3, and
    // must not be mistaken for this run's files.
    const std::string earlier = "CalvaneCoreLog_" + std::to_string(::getpid()) + "_99999999999_";
    for (int counter = 0; counter < 4; ++counter) {
        std::ofstream(folder + earlier + std::to_string(counter) + ".log") << "an earlier boot\n";
    }
    const auto writtenThisRun = [&] {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.path().filename().string().rfind(earlier, 0) != 0) {
                files.push_back(entry.path());
            }
        }
        std::sort(files.begin(), files.end());
        return files;
    };
    LogConfig config;
    config.logFolder = folder;
    config.logLevel = 2;
    // With a 1 MB rotation size, 1100 lines of 1000 bytes (1100000 bytes, more than 1048576) force
    // one rotation.
    config.logFileSize = 1;
    SetUpLogging("CalvaneCoreLog_", config, false);

    BOOST_LOG_TRIVIAL(info) << "the first line";
    FlushLog();
    const auto opened = writtenThisRun();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_NE(fileText(opened[0]).find("the first line\n"), std::string::npos);

    const std::string filler(1000, 'f');
    for (int line = 0; line < 1100; ++line) { // over the 1 MB rotation size
        BOOST_LOG_TRIVIAL(info) << filler;
    }
    BOOST_LOG_TRIVIAL(info) << "a line after the rotation";
    FlushLog();
    const auto rotated = writtenThisRun();
    removeLogSinks();
    ASSERT_EQ(rotated.size(), 2u);
    // Sorting by name puts counter 0 first. The file opened first keeps its name and its early
    // line, and the rotation opens a new second file.
    EXPECT_EQ(rotated[0], opened[0]);
    EXPECT_NE(fileText(rotated[0]).find("the first line\n"), std::string::npos);
    EXPECT_NE(fileText(rotated[1]).find("a line after the rotation\n"), std::string::npos);
    // Ended processes' files within their budget stay.
    for (int counter = 0; counter < 4; ++counter) {
        EXPECT_TRUE(std::filesystem::exists(folder + earlier + std::to_string(counter) + ".log")) << counter;
    }
}

// Going by the expected result, a budget of {4, 250} keeps four of this process's files, the
// highest counters since all six have the same age. Ended processes' files are kept newest first
// up to 250 bytes: _3_0 and _2_0 make 200, and _1_1 would make 300, so it and _1_0 go. Running
// processes' files, marked files, other prefixes, other namings and symbolic links are left alone.
TEST(LogFolderTrim, KeepsTheNewestFilesOfThisProcessAndABudgetForEndedOnes)
{
    NsTest::TempDir temp;
    const std::string folder = temp.path() + "/";
    const std::string self = std::to_string(::getpid());
    const std::string running = std::to_string(::getppid());
    // A process id above the system's limit has surely ended here.
    const std::string ended = "2147483000";
    const auto write = [&](const std::string& name, size_t bytes, int ageSeconds) {
        std::ofstream(folder + name) << std::string(bytes, 'l');
        std::filesystem::last_write_time(folder + name, std::filesystem::file_time_type::clock::now() -
                                                            std::chrono::seconds(ageSeconds));
    };
    std::vector<std::string> ownFiles;
    for (int counter = 0; counter < 6; ++counter) {
        ownFiles.push_back("CalvaneCoreLog_" + self + "_77_" + std::to_string(counter) + ".log");
        write(ownFiles.back(), 10, 0);
    }
    write("CalvaneCoreLog_" + running + "_5_0.log", 500, 5000); // a running process's: kept
    write("CalvaneCoreLog_" + ended + "_1_0.log", 100, 3000);   // oldest ended: goes
    write("CalvaneCoreLog_" + ended + "_1_1.log", 100, 2000);   // goes: with the two newer, over 250
    write("CalvaneCoreLog_" + ended + "_2_0.log", 100, 1000);
    write("CalvaneCoreLog_" + ended + "_3_0.log", 100, 10);
    // This process's pid and a higher tick, but not created by it: an earlier boot's, goes.
    write("CalvaneCoreLog_" + self + "_99999999999_0.log", 100, 2500);
    // Still written by a process whose pid is unknown here (another pid namespace): kept, and
    // outside the budget.
    write("CalvaneCoreLog_" + ended + "_4_0.log", 1000, 4000);
    // The mark lives until the end of the test, so the trim sees this 1000-byte file as still
    // being written.
    const CLogFileInUseMark writtenElsewhere(folder + "CalvaneCoreLog_" + ended + "_4_0.log");
    write("MasterLog_" + ended + "_1_0.log", 100, 9000); // another program's
    write("CalvaneCoreLog_notes.log", 100, 9000);        // another naming
    std::filesystem::create_symlink(folder + "MasterLog_" + ended + "_1_0.log",
                                    folder + "CalvaneCoreLog_" + ended + "_9_0.log"); // a link

    // ownFiles names this process's current files, which the first budget field counts.
    TrimLogFolder(folder, "CalvaneCoreLog_", ownFiles, LogFolderBudget{4, 250});

    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected{
        "CalvaneCoreLog_" + self + "_77_2.log",   "CalvaneCoreLog_" + self + "_77_3.log",
        "CalvaneCoreLog_" + self + "_77_4.log",   "CalvaneCoreLog_" + self + "_77_5.log",
        "CalvaneCoreLog_" + running + "_5_0.log", "CalvaneCoreLog_" + ended + "_2_0.log",
        "CalvaneCoreLog_" + ended + "_3_0.log",   "CalvaneCoreLog_" + ended + "_4_0.log",
        "CalvaneCoreLog_" + ended + "_9_0.log",   "CalvaneCoreLog_notes.log",
        "MasterLog_" + ended + "_1_0.log",
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
}

TEST(LogFolderTrim, TheFileBeingWrittenStaysWhateverTheBudget)
{
    NsTest::TempDir temp;
    const std::string folder = temp.path() + "/";
    const std::string name = "CalvaneCoreLog_" + std::to_string(::getpid()) + "_5_0.log";
    std::ofstream(folder + name) << std::string(100, 'l');
    // Even with both budget limits at zero, the file passed in as being written stays.
    TrimLogFolder(folder, "CalvaneCoreLog_", {name}, LogFolderBudget{0, 0});
    EXPECT_TRUE(std::filesystem::exists(folder + name));
}

// A missing file and a file without a mark both read as not in use. Asking does not use up the
// mark, which lasts exactly as long as the mark object.
TEST(LogFileInUse, AMarkHoldsWhileItExists)
{
    NsTest::TempDir temp;
    const std::string path = temp.path() + "/CalvaneCoreLog_7_7_0.log";
    EXPECT_FALSE(IsLogFileInUse(path)) << "gone";
    std::ofstream(path) << "x";
    EXPECT_FALSE(IsLogFileInUse(path));
    {
        const CLogFileInUseMark mark(path);
        EXPECT_TRUE(IsLogFileInUse(path));
        EXPECT_TRUE(IsLogFileInUse(path)) << "asking takes nothing away";
    }
    EXPECT_FALSE(IsLogFileInUse(path));
}

// Only prefix, pid, tick, counter and a lower-case ".log" are accepted. A pid of 0, a negative
// pid, a pid past the int range such as 3000000000, a missing counter, a trailing ".1" and another
// prefix are all refused.
TEST(LogFileName, OnlyTheFullNamingWithItsPrefix)
{
    const auto parsed = ParseLogFileName("CalvaneCoreLog_12_345_6.log", "CalvaneCoreLog_");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->pid, 12);
    EXPECT_EQ(parsed->tick, 345u);
    EXPECT_EQ(parsed->counter, 6u);
    for (const char* other :
         {"MasterLog_12_345_6.log", "CalvaneCoreLog_12_345_6.log.1", "CalvaneCoreLog_12_345.log",
          "CalvaneCoreLog_0_345_6.log", "CalvaneCoreLog_3000000000_1_0.log", "CalvaneCoreLog_-1_345_6.log",
          "CalvaneCoreLog_12_345_6.LOG", "CalvaneCoreLog_notes.log"}) {
        EXPECT_FALSE(ParseLogFileName(other, "CalvaneCoreLog_")) << other;
    }
}
