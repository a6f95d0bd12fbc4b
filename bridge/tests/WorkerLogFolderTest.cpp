// The real CalvaneCore in a pid namespace of its own, with a log folder that it shares with
// processes it cannot tell apart by pid: an earlier boot's process that had its number, and a
// worker of another namespace whose number is no process in its own.

#include "WorkerHarness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

using namespace NsBridgeTest;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

pid_t spawn(const std::vector<std::string>& arguments)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

const std::vector<std::string> kNewPidNamespace{"unshare", "--pid", "--fork", "--mount-proc", "--kill-child"};

bool newPidNamespacesAllowed()
{
    std::vector<std::string> arguments = kNewPidNamespace;
    arguments.push_back("true");
    const pid_t pid = spawn(arguments);
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A worker in a new pid namespace with the pid asked for: pid 1, or behind a shell that is pid 1
// and first runs short programs that take the pids below. It has no supervisor and is killed
// with its namespace when this goes.
class NamespacedWorker {
public:
    NamespacedWorker(const std::string& program, pid_t pidInside)
    {
        std::random_device random;
        m_coreId = "calvanetestns" + std::to_string(random()) + std::to_string(random());
        std::vector<std::string> arguments = kNewPidNamespace;
        const std::vector<std::string> worker{program, "-p", "0", "-t", m_coreId};
        if (pidInside > 1) {
            const std::string takePids =
                "i=2; while [ $i -lt " + std::to_string(pidInside) + " ]; do /bin/true; i=$((i+1)); done; ";
            arguments.insert(arguments.end(), {"/bin/sh", "-c", takePids + "\"$0\" \"$@\"; exit $?"});
        }
        arguments.insert(arguments.end(), worker.begin(), worker.end());
        m_unshare = spawn(arguments);
    }
    NamespacedWorker(const NamespacedWorker&) = delete;
    NamespacedWorker& operator=(const NamespacedWorker&) = delete;
    ~NamespacedWorker()
    {
        if (m_unshare > 0) {
            ::kill(m_unshare, SIGKILL); // its child, the namespace's first process, follows
            ::waitpid(m_unshare, nullptr, 0);
        }
        // Killed, the worker leaves its report region behind.
        std::error_code ignored;
        for (const char* suffix : {"_smem", "_lock"}) {
            fs::remove("/dev/shm/" + m_coreId + suffix, ignored);
        }
    }

private:
    std::string m_coreId;
    pid_t m_unshare = -1;
};

// A run folder holding the worker program and its config.ini, the log folder besides.
class LogFolder {
public:
    LogFolder() : m_path(MakeRunFolder() + "/")
    {
        std::ofstream(m_path + "config.ini") << "[Logging]\nlogLevel=2\nlogFileSize=1\n";
        std::error_code error;
        fs::create_hard_link(CALVANE_CORE_PATH, Program(), error);
        if (error) {
            fs::copy_file(CALVANE_CORE_PATH, Program(), error);
        }
    }
    LogFolder(const LogFolder&) = delete;
    LogFolder& operator=(const LogFolder&) = delete;
    ~LogFolder()
    {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }

    const std::string& Path() const { return m_path; }
    std::string Program() const { return m_path + "CalvaneCore"; }

    // The log files of workers with this pid that hold their start line.
    std::vector<std::string> FilesWithStartLine(pid_t pidInside) const
    {
        const std::string prefix = "CalvaneCoreLog_" + std::to_string(pidInside) + "_";
        const std::string line = "Starting Calvane core PID=" + std::to_string(pidInside) + " WS Port=";
        std::vector<std::string> names;
        std::error_code error;
        for (fs::directory_iterator entry(m_path, error), end; !error && entry != end; entry.increment(error)) {
            const std::string name = entry->path().filename().string();
            if (name.rfind(prefix, 0) != 0) {
                continue;
            }
            std::ifstream file(entry->path());
            std::stringstream content;
            content << file.rdbuf();
            if (content.str().find(line) != std::string::npos) {
                names.push_back(name);
            }
        }
        return names;
    }

private:
    std::string m_path;
};

constexpr auto kStartTimeout = 20s;

class WorkerLogFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!newPidNamespacesAllowed()) {
            GTEST_SKIP() << "unshare cannot make a pid namespace here (it needs root or user namespaces)";
        }
    }

    LogFolder folder;
};

TEST_F(WorkerLogFolderTest, TheStartLineStaysBesideTheFilesOfAnEarlierBootsProcessWithTheSamePid)
{
    for (int counter = 0; counter < 4; ++counter) {
        std::ofstream(folder.Path() + "CalvaneCoreLog_2_99999999999_" + std::to_string(counter) + ".log")
            << "an earlier boot\n";
    }
    const NamespacedWorker worker(folder.Program(), 2);
    EXPECT_TRUE(WaitFor([&] { return !folder.FilesWithStartLine(2).empty(); }, kStartTimeout));
}

TEST_F(WorkerLogFolderTest, AWorkerOfAnotherPidNamespaceKeepsTheFileItWrites)
{
    // Far above the pids that the other worker's threads take in its namespace.
    constexpr pid_t kWriterPid = 40;
    const NamespacedWorker writer(folder.Program(), kWriterPid);
    std::vector<std::string> written;
    ASSERT_TRUE(WaitFor([&] { return !(written = folder.FilesWithStartLine(kWriterPid)).empty(); }, kStartTimeout));

    // Files that ended processes left, newer than the writer's and more than their budget of
    // 16 files of 1 MB: the next worker's start deletes every file left behind.
    const std::string leftBehind = folder.Path() + "CalvaneCoreLog_2147483000_1_0.log";
    std::ofstream(leftBehind).close();
    fs::resize_file(leftBehind, 17u << 20);
    fs::last_write_time(leftBehind, fs::file_time_type::clock::now() + 1h);
    // Pid 1 there: the writer's pid is no process in its namespace.
    const NamespacedWorker other(folder.Program(), 1);
    ASSERT_TRUE(WaitFor([&] { return !folder.FilesWithStartLine(1).empty(); }, kStartTimeout));

    EXPECT_FALSE(fs::exists(leftBehind));
    EXPECT_EQ(folder.FilesWithStartLine(kWriterPid), written);
}

} // namespace
