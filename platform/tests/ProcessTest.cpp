// Starting, watching and ending real processes.

#include "platform/WinProcess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace {

// Lists the descriptor numbers open in the process from /proc/<pid>/fd. The directory iterator
// throws if that process is gone.
std::set<std::string> descriptorsOf(uint32_t processId)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(processId) + "/fd")) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// The descriptors once the program has started up (loading its locale opens files for a moment).
std::set<std::string> settledDescriptorsOf(uint32_t processId, const std::set<std::string>& expected)
{
    std::set<std::string> names;
    // Polls up to 200 times, 10 ms apart (about two seconds). It returns the last listing even
    // when that never matched, so the expectation shows what was really open.
    for (int attempt = 0; attempt < 200; ++attempt) {
        names = descriptorsOf(processId);
        if (names == expected) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return names;
}

// Returns the value after "Field:" with leading spaces and tabs skipped, or an empty string when
// the field is missing.
std::string statusLine(uint32_t processId, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(processId) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) {
            return line.substr(line.find_first_not_of(" \t", field.size() + 1));
        }
    }
    return {};
}

// Signal 0 only checks that the pid exists, and an unreaped zombie still answers. So this turns
// true, within about five seconds of polling, only after the child has been reaped.
bool processGone(pid_t processId)
{
    for (int i = 0; i < 500; ++i) {
        if (::kill(processId, 0) != 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

// The child leads a session of its own, so its session id equals its pid. While it runs,
// GetExitCode succeeds and gives kStillActive. After Terminate(7) both the owner and a separate
// watcher see it end, and the code 7 is kept for later calls.
TEST(Process, SpawnWatchAndTerminateSleep)
{
    auto process = CreateWinProcess();
    ASSERT_TRUE(process->Create("/bin/sleep", {"30"}));
    EXPECT_TRUE(process->IsValid());
    EXPECT_GT(process->GetProcessId(), 0u);
    EXPECT_TRUE(process->IsRunning());
    EXPECT_FALSE(process->Wait(0));
    uint32_t code = 0;
    EXPECT_TRUE(process->GetExitCode(code));
    EXPECT_EQ(code, kStillActive);
    EXPECT_GT(process->GetMemoryUsage(), 0u);
    Json::Value info;
    EXPECT_TRUE(process->GetMemoryInfo(info));
    EXPECT_TRUE(info.isMember("PeakWorkingSetSize") && info.isMember("WorkingSetSize") && info.isMember("PrivateUsage"));
    EXPECT_LE(process->GetCpuUsage(), 100u);
    EXPECT_EQ(::getsid(static_cast<pid_t>(process->GetProcessId())), static_cast<pid_t>(process->GetProcessId()));

    auto watcher = OpenWinProcess(process->GetProcessId());
    ASSERT_TRUE(watcher->IsValid());

    EXPECT_FALSE(process->Create("/bin/sleep", {"1"})); // holds one already
    process->Terminate(7);
    EXPECT_TRUE(process->Wait(5000));
    EXPECT_TRUE(watcher->Wait(5000));
    EXPECT_FALSE(process->IsRunning());
    EXPECT_TRUE(process->GetExitCode(code));
    EXPECT_EQ(code, 7u);
    EXPECT_TRUE(process->GetExitCode(code)); // reaped once, remembered
    EXPECT_EQ(code, 7u);
}

// A death by signal is reported the way a shell reports it, as 128 plus the signal: SIGTERM (15)
// gives 143.
TEST(Process, ExitCodesOfEndedProcesses)
{
    struct Case {
        std::string path;
        std::vector<std::string> arguments;
        uint32_t code;
    };
    const Case cases[] = {
        {"/bin/sleep", {"0"}, 0},
        {"/bin/sh", {"-c", "exit 3"}, 3},
        {"/bin/sh", {"-c", "kill -TERM $$"}, 128 + SIGTERM},
    };
    for (const auto& c : cases) {
        auto process = CreateWinProcess();
        ASSERT_TRUE(process->Create(c.path, c.arguments));
        ASSERT_TRUE(process->Wait(kWaitInfinite));
        uint32_t code = 0;
        EXPECT_TRUE(process->GetExitCode(code));
        EXPECT_EQ(code, c.code) << c.path;
    }
}

TEST(Process, TerminationRequestIsSigterm)
{
    auto process = CreateWinProcess();
    ASSERT_TRUE(process->Create("/bin/sleep", {"30"}));
    EXPECT_TRUE(process->SendTerminationRequest());
    ASSERT_TRUE(process->Wait(5000));
    uint32_t code = 0;
    EXPECT_TRUE(process->GetExitCode(code));
    EXPECT_EQ(code, 128u + SIGTERM);
}

// A relative path is refused with EINVAL and is not looked up on the search path. A missing
// program gives ENOENT.
TEST(Process, CreateFailures)
{
    uint32_t error = 0;
    auto relative = CreateWinProcess();
    EXPECT_FALSE(relative->Create("sleep", {"1"}, &error));
    EXPECT_EQ(error, static_cast<uint32_t>(EINVAL));
    EXPECT_FALSE(relative->IsValid());

    auto missing = CreateWinProcess();
    EXPECT_FALSE(missing->Create("/nonexistent/program", {}, &error));
    EXPECT_EQ(error, static_cast<uint32_t>(ENOENT));
}

// The parent blocks SIGUSR1, ignores SIGUSR2 and holds a descriptor without close-on-exec while it
// spawns. The children must still show an empty blocked mask, no ignored signals of the parent's,
// and only the standard descriptors plus the pipe end placed at 3.
TEST(Process, ChildInheritsNoDescriptorsAndAnEmptySignalMask)
{
    const int leaky = ::open("/dev/null", O_RDONLY); // deliberately without close-on-exec
    ASSERT_GE(leaky, 0);
    int handed[2];
    ASSERT_EQ(::pipe2(handed, O_CLOEXEC), 0);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigset_t previous;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previousAction {};
    sigaction(SIGUSR2, &ignore, &previousAction);

    auto plain = CreateWinProcess();
    const bool startedPlain = plain->Create("/bin/sleep", {"30"});
    auto withPipe = CreateWinProcess();
    const bool startedWithPipe = withPipe->Create("/bin/sleep", {"30"}, nullptr, {{handed[1], 3}});

    // The mask, the handler and the descriptors are restored before the start checks, so a failed
    // start can't leave the test process altered.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    sigaction(SIGUSR2, &previousAction, nullptr);
    ::close(leaky);
    ::close(handed[0]);
    ::close(handed[1]);
    ASSERT_TRUE(startedPlain);
    ASSERT_TRUE(startedWithPipe);

    const std::set<std::string> standard{"0", "1", "2"};
    const std::set<std::string> standardAndPipe{"0", "1", "2", "3"};
    EXPECT_EQ(settledDescriptorsOf(plain->GetProcessId(), standard), standard);
    EXPECT_EQ(settledDescriptorsOf(withPipe->GetProcessId(), standardAndPipe), standardAndPipe);
    EXPECT_EQ(statusLine(plain->GetProcessId(), "SigBlk"), "0000000000000000");
    // Signals 32 and 33 belong to the C library, which sets them up itself.
    const uint64_t ignored = std::stoull(statusLine(plain->GetProcessId(), "SigIgn"), nullptr, 16);
    // Bit n-1 of the mask stands for signal n, so 3 << 31 covers bits 31 and 32, which are signals
    // 32 and 33.
    EXPECT_EQ(ignored & ~(uint64_t{3} << 31), 0u);
    plain->Terminate(0);
    withPipe->Terminate(0);
}

TEST(Process, ChildIsReapedAfterItsObjectIsGone)
{
    pid_t child = 0;
    {
        auto process = CreateWinProcess();
        ASSERT_TRUE(process->Create("/bin/sleep", {"30"}));
        child = static_cast<pid_t>(process->GetProcessId());
    }
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    // The object is already gone, so the child is only reaped if reaping goes on without it.
    EXPECT_TRUE(processGone(child)); // not left a zombie
}

TEST(Process, CpuUsageOfABusyChild)
{
    auto process = CreateWinProcess();
    ASSERT_TRUE(process->Create(TEST_CHILD_PATH, {"spin", "3000"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const uint32_t usage = process->GetCpuUsage();
    const uint32_t processors = static_cast<uint32_t>(::sysconf(_SC_NPROCESSORS_ONLN));
    EXPECT_GT(usage, 0u);
    // Usage is a share of all processors, and one spinning thread fills one of them. With 8
    // processors the limit is 100 / 8 + 1 = 13. The 600 ms sleep gives the measurement some time
    // to span.
    EXPECT_LE(usage, 100u / processors + 1);
    process->Terminate(0);
}
