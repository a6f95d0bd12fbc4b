/*
 * Runs the worker binary as a child process in a throwaway folder under BRIDGE_TEST_RUN_ROOT, with
 * its own config.ini and one log file that receives both stdout and stderr. RunWorkerToExit
 * handles one-shot runs: it writes the config, links the binary, spawns it, waits with a timeout,
 * kills it on overrun, then returns the log and exit code and deletes the folder. WorkerHarness
 * keeps a worker alive instead. Its constructor prepares the config, optional shared memory and a
 * command pipe keyed by a random core id, plus a loopback listener. Start hands the pipe's worker
 * end to the child at descriptor 3; accepted browser sockets then travel to the worker over the
 * pipe, and load reports are read back from shared memory.
 */
#include "WorkerHarness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

extern char** environ;

namespace NsBridgeTest {

namespace {

constexpr const char* kLogName = "worker.log";

// Two random_device draws in hex after a fixed prefix give each harness its own id, which names
// the shared memory and the pipe and is passed to the worker with -t.
std::string freshCoreId()
{
    std::random_device random;
    std::ostringstream id;
    id << "calvanetest" << std::hex << random() << random();
    return id.str();
}

void writeFile(const std::string& path, const std::string& text)
{
    // Write failures are not reported; the temporary stream is simply flushed and closed.
    std::ofstream(path) << text;
}

// The worker binary as a link inside `folder`, so that it reads that folder's config.ini.
std::string linkWorker(const std::string& folder)
{
    const std::string target = folder + "/CalvaneCore";
    std::error_code error;
    // A hard link is tried first, and a full copy is made if linking fails. A copy failure is not
    // reported, and the path is returned either way.
    std::filesystem::create_hard_link(CALVANE_CORE_PATH, target, error);
    if (error) {
        std::filesystem::copy_file(CALVANE_CORE_PATH, target, error);
    }
    return target;
}

std::string withDefaultLogging(const std::string& config)
{
    // A default Logging section is appended only when the config has none, so a test's own section
    // is kept unchanged.
    return config.find("[Logging]") == std::string::npos ? config + "\n[Logging]\nlogLevel=0\nlogFlushInterval=1\n" : config;
}

// Spawns `program` with `workerEnd` at descriptor 3 (when valid) and its output into `logPath`.
pid_t spawnWorker(const std::string& program, const std::vector<std::string>& arguments, int workerEnd,
                  const std::string& logPath)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Stderr is duplicated onto the log opened as stdout, so both streams interleave in one
    // appended file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int movedEnd = -1;
    if (workerEnd >= 0) {
        movedEnd = ::fcntl(workerEnd, F_DUPFD_CLOEXEC, 10); // never 3 itself, so dup2 clears close-on-exec
        posix_spawn_file_actions_adddup2(&actions, movedEnd, 3);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    // Callers treat any pid of 0 or below as a failed spawn.
    if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent's duplicate is closed after spawning, because the child already holds its own
    // copy at descriptor 3.
    if (movedEnd >= 0) {
        ::close(movedEnd);
    }
    return pid;
}

std::optional<int> waitForChild(pid_t pid, std::chrono::milliseconds timeout)
{
    std::optional<int> code;
    // WaitFor polls until the lambda returns true or the timeout passes; on timeout code stays
    // empty and the child is not reaped.
    WaitFor(
        [&] {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                // A death by signal maps to 128 plus the signal number, so SIGKILL (9) yields 137.
                code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            }
            return false;
        },
        timeout);
    return code;
}

std::string readWhole(const std::string& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

} // namespace

std::string MakeRunFolder()
{
    std::filesystem::create_directories(BRIDGE_TEST_RUN_ROOT);
    std::string pattern = std::string(BRIDGE_TEST_RUN_ROOT) + "/run-XXXXXX";
    // mkdtemp fills in the XXXXXX in place; an empty string is returned when it fails.
    return ::mkdtemp(pattern.data()) ? pattern : std::string();
}

ProgramRun RunWorkerToExit(const std::vector<std::string>& arguments, const std::string& config,
                           std::chrono::milliseconds timeout)
{
    const std::string folder = MakeRunFolder();
    writeFile(folder + "/config.ini", withDefaultLogging(config));
    const std::string program = linkWorker(folder);
    const std::string logPath = folder + "/" + kLogName;
    ProgramRun run;
    const pid_t pid = spawnWorker(program, arguments, -1, logPath);
    if (pid > 0) {
        run.exitCode = waitForChild(pid, timeout);
        // On timeout the worker is killed and reaped within 10 seconds, but exitCode stays empty
        // so the caller still sees a timeout.
        if (!run.exitCode) {
            ::kill(pid, SIGKILL);
            waitForChild(pid, std::chrono::seconds(10));
        }
    }
    // The log is read before the folder is removed.
    run.output = readWhole(logPath);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return run;
}

WorkerHarness::WorkerHarness(const std::string& config, bool createSharedMemory)
    : m_folder(MakeRunFolder())
    , m_coreId(freshCoreId())
{
    writeFile(m_folder + "/config.ini", withDefaultLogging(config));
    // Without shared memory, PeekLoadReportHead reports tick 0 and ReadLoadReport returns nullopt,
    // so WaitUntilReady can only time out.
    if (createSharedMemory) {
        m_sharedMemory = CreateSharedMemory(m_coreId, kMaxConnections * 250 + 216);
        m_sharedMemory->SetLockTimeout(10000);
    }
    auto ends = MakeCommPipeEnds();
    // The supervisor end stays in the pipe owned here; the worker end is held until Start passes
    // it to the child.
    m_pipe = std::make_unique<CCommPipe>(m_coreId, true, 10000, std::move(ends->supervisorEnd));
    m_workerEnd = std::move(ends->workerEnd);

    m_listener.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // With the address zeroed, the port is 0, so the OS picks a free loopback port; getsockname
    // then reads that port back into m_browserPort.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(m_listener.Get(), SOMAXCONN);
    socklen_t size = sizeof(address);
    ::getsockname(m_listener.Get(), reinterpret_cast<sockaddr*>(&address), &size);
    m_browserPort = ntohs(address.sin_port);
}

WorkerHarness::~WorkerHarness()
{
    // The hand-over thread is stopped and joined first, so it no longer uses m_pipe or m_listener
    // when the pipe is stopped.
    m_stopHandingOver.store(true);
    if (m_handOverThread.joinable()) {
        m_handOverThread.join();
    }
    // The worker is killed only if it was spawned and has not already been reaped through
    // WaitForExit.
    if (m_pid > 0 && !m_exitCode) {
        ::kill(m_pid, SIGKILL);
        waitForChild(m_pid, std::chrono::seconds(10));
    }
    m_pipe->Stop();
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
}

bool WorkerHarness::Start()
{
    const std::string program = linkWorker(m_folder);
    m_pid = spawnWorker(program, {"-b", "-p", "0", "-t", m_coreId, "-m", std::to_string(::getpid())},
                        m_workerEnd.Get(), m_folder + "/" + kLogName);
    // The descriptor is closed after spawning, so a second Start would spawn a worker with no
    // descriptor 3.
    m_workerEnd.Reset();
    return m_pid > 0;
}

bool WorkerHarness::WaitUntilReady(std::chrono::milliseconds timeout)
{
    // The worker counts as ready once it has written a nonzero tick into shared memory.
    return WaitFor([this] { return PeekLoadReportHead().tick != 0; }, timeout);
}

bool WorkerHarness::HandOverNext(std::chrono::milliseconds timeout)
{
    pollfd wanted{m_listener.Get(), POLLIN, 0};
    // Only a return value of 1 (readable) leads to an accept; a timeout or a poll error returns
    // false.
    if (::poll(&wanted, 1, static_cast<int>(timeout.count())) != 1) {
        return false;
    }
    UniqueFd browser(::accept4(m_listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    // The socket goes out as a descriptor with kTransferSocket and no payload; the local copy
    // closes when browser leaves scope.
    return browser && m_pipe->SendCommand(kTransferSocket, nullptr, 0, browser.Get());
}

void WorkerHarness::HandOverContinuously()
{
    m_handOverThread = std::thread([this] {
        while (!m_stopHandingOver.load()) {
            // The 100 ms poll bounds how long the loop takes to notice the stop flag.
            HandOverNext(std::chrono::milliseconds(100));
        }
    });
}

bool WorkerHarness::SendCommand(uint32_t command, const std::string& payload, int descriptor)
{
    return m_pipe->SendCommand(command, payload.data(), static_cast<uint32_t>(payload.size()), descriptor);
}

std::optional<int> WorkerHarness::Terminate(std::chrono::milliseconds timeout)
{
    ::kill(m_pid, SIGTERM);
    return WaitForExit(timeout);
}

std::optional<int> WorkerHarness::WaitForExit(std::chrono::milliseconds timeout)
{
    // The result is cached once the child is reaped; an empty result leaves later calls free to
    // wait again.
    if (!m_exitCode) {
        m_exitCode = waitForChild(m_pid, timeout);
    }
    return m_exitCode;
}

std::string WorkerHarness::ReadLog() const
{
    return readWhole(m_folder + "/" + kLogName);
}

bool WorkerHarness::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const
{
    // The whole log is reread on every poll.
    return WaitFor([&] { return ReadLog().find(text) != std::string::npos; }, timeout);
}

LoadReport WorkerHarness::PeekLoadReportHead() const
{
    LoadReport head;
    if (m_sharedMemory) {
        auto* words = reinterpret_cast<uint64_t*>(m_sharedMemory->GetView());
        // This lock-free peek uses acquire loads of two 64-bit words, so both offsets must be
        // multiples of 8 to index the word array.
        head.tick = __atomic_load_n(words + CSharedMemory::kTickOffset / 8, __ATOMIC_ACQUIRE);
        head.connectionCount = __atomic_load_n(words + CSharedMemory::kConnectionCountOffset / 8, __ATOMIC_ACQUIRE);
    }
    return head;
}

std::optional<LoadReport> WorkerHarness::ReadLoadReport() const
{
    if (!m_sharedMemory) {
        return std::nullopt;
    }
    // A full report is read under the shared lock so that tick, count and blob come from one
    // consistent write.
    ScopedWinMutexLock lock(*m_sharedMemory->GetLock(), 10000);
    const uint8_t* view = m_sharedMemory->GetView();
    LoadReport report;
    uint32_t length = 0;
    std::memcpy(&report.tick, view + CSharedMemory::kTickOffset, 8);
    std::memcpy(&report.connectionCount, view + CSharedMemory::kConnectionCountOffset, 8);
    std::memcpy(&length, view + CSharedMemory::kBlobLengthOffset, 4);
    // A length that would run past the mapping is rejected; for example, with a size of 1000 and a
    // blob offset of 40, any length above 960 returns nullopt.
    if (length > m_sharedMemory->GetSize() - CSharedMemory::kBlobOffset) {
        return std::nullopt;
    }
    report.details.assign(reinterpret_cast<const char*>(view + CSharedMemory::kBlobOffset), length);
    return report;
}

std::optional<LoadReport> WorkerHarness::WaitForLoadReportBuiltAfterNow(std::chrono::milliseconds timeout) const
{
    std::optional<LoadReport> report = ReadLoadReport();
    // Two tick changes are awaited. The first may belong to a report already in progress at entry,
    // while the second must have begun after it. Each wait has its own timeout, and a failed read
    // ends the loop with nullopt.
    for (int headsToSee = 2; report && headsToSee > 0; --headsToSee) {
        const uint64_t seen = report->tick;
        if (!WaitFor(
                [&] {
                    report = ReadLoadReport();
                    return !report || report->tick != seen;
                },
                timeout)) {
            return std::nullopt;
        }
    }
    return report;
}

} // namespace NsBridgeTest
