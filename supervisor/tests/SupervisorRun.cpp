/*
 * Runs the supervisor under test as a child process inside a scratch folder and watches it from
 * outside, through its log files, /proc and loopback sockets. The constructor builds the folder
 * with hard links to both programs; Start writes config.ini with the port pair and the settings,
 * then launches the supervisor with its output in out.log, and StartRunning repeats Start on new
 * ports until the log says browsers are accepted. Every wait polls through WaitUntil and rereads
 * the files, so log checks see lines as soon as they are written. The destructor ends a supervisor
 * that is still running and deletes the folder.
 */
#include "SupervisorRun.h"

#include "supervisor/SystemQueries.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace NsTest {

namespace {

// How many fresh port pairs StartRunning tries before giving up.
constexpr int kPortAttempts = 5;

std::string readText(const fs::path& path)
{
    // A missing or unreadable file gives an empty string, since nothing is copied into the stream.
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

uint16_t pickPort()
{
    // Seeded once per test process from the pid and the clock, so test processes started together
    // pick different ports.
    static std::mt19937 random(static_cast<uint32_t>(::getpid()) * 7919u +
                               static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    const auto used = NsSupervisor::ReadUsedLocalPorts();
    for (;;) {
        // Candidates fall in 20000 to 39999; 31000, for instance, is taken only when 30999, 31000
        // and 31001 were all unused at the time of the read.
        const uint16_t port = static_cast<uint16_t>(20000 + random() % 20000);
        // The control port below it, the first worker's above it.
        if (std::find(used.begin(), used.end(), port - 1u) == used.end() &&
            std::find(used.begin(), used.end(), port) == used.end() &&
            std::find(used.begin(), used.end(), port + 1u) == used.end()) {
            return port;
        }
    }
}

} // namespace

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The condition is checked before the deadline, so one already true passes even with a timeout
    // of 0, and one that turns true during the last 20 ms sleep is still seen.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

SupervisorRun::SupervisorRun(const std::string& coreProgram, const std::string& settings) : m_settings(settings)
{
    // mkdtemp replaces the six X's in place, which is why the pattern is a writable string.
    std::string pattern = std::string(SUPERVISOR_TEST_WORK_DIR) + "/run-XXXXXX";
    m_folder = ::mkdtemp(pattern.data());
    // Hard links need the work folder on the same filesystem as the built programs;
    // create_hard_link throws otherwise.
    fs::create_hard_link(SUPERVISOR_PROGRAM_PATH, m_folder / "CalvaneMaster");
    // Without a worker program the supervisor finds nothing to launch, as the failed-launch test
    // needs.
    if (!coreProgram.empty()) {
        fs::create_hard_link(coreProgram, m_folder / "CalvaneCore");
    }
}

SupervisorRun::~SupervisorRun()
{
    // A supervisor still running when the test ends is stopped and awaited for up to 10 s before
    // its folder is removed.
    if (m_process && m_process->IsRunning()) {
        m_process->Terminate(9);
        m_process->Wait(10000);
    }
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code error;
    fs::remove_all(m_folder, error);
}

void SupervisorRun::Start(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment)
{
    // A port is picked on every Start, so a restart after a refused port uses a new pair.
    m_wsPort = m_fixedWsPort != 0 ? m_fixedWsPort : pickPort();
    // The control port is the WebSocket port minus one, as GetControlPort returns: wsport=31000
    // gives httpport=30999.
    std::ofstream(m_folder / "config.ini") << "[Global]\nwsport=" << m_wsPort << "\nhttpport=" << m_wsPort - 1 << "\n"
                                           << m_settings;
    // O_TRUNC empties out.log at every Start, while MasterLog_ files from an earlier start remain
    // and still count in Log.
    const UniqueFd output(::open((m_folder / "out.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // The variables are set in the test process around Create and removed right after, so later
    // runs do not get them.
    for (const auto& [name, value] : environment) {
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    // Each Start replaces the process object, so GetPid, Signal and WaitForExit refer to the
    // latest start.
    m_process = CreateWinProcess();
    m_process->Create((m_folder / "CalvaneMaster").string(), arguments, nullptr,
                      {{output.Get(), 1}, {output.Get(), 2}});
    for (const auto& entry : environment) {
        ::unsetenv(entry.first.c_str());
    }
}

bool SupervisorRun::StartRunning(const std::map<std::string, std::string>& environment,
                                 const std::vector<std::string>& arguments)
{
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
        Start(arguments, environment);
        bool refused = false;
        // Waits up to 30 s for either a refusal message or the accepting line; refused holds the
        // result of the last look at the log.
        const bool running = WaitUntil(
            [&] {
                const std::string log = Log();
                refused = log.find("Cannot accept browser connections") != std::string::npos ||
                          log.find("Could not start http server") != std::string::npos;
                return refused || log.find("Browsers connect to") != std::string::npos;
            },
            30000);
        // Neither message in time: no retry, and the caller gets false.
        if (!running) {
            return false;
        }
        if (!refused) {
            return true;
        }
        WaitForExit(); // the port was taken meanwhile: another one
    }
    return false;
}

std::string SupervisorRun::Log()
{
    // out.log first, then each MasterLog_ file in directory order; the text is rebuilt from disk
    // on every call.
    std::string log = readText(m_folder / "out.log");
    std::error_code error;
    // With the error_code form a missing folder just yields out.log's text.
    for (const auto& entry : fs::directory_iterator(m_folder, error)) {
        if (entry.path().filename().string().rfind("MasterLog_", 0) == 0) {
            log += readText(entry.path());
        }
    }
    return log;
}

size_t CountOccurrences(const std::string& log, const std::string& text)
{
    size_t count = 0;
    // The search resumes after the whole match, so matches do not overlap: "aa" occurs once in
    // "aaa".
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) {
        ++count;
    }
    return count;
}

size_t SupervisorRun::CountInLog(const std::string& text)
{
    return CountOccurrences(Log(), text);
}

bool SupervisorRun::WaitForLog(const std::string& text, int timeoutMs, size_t occurrences)
{
    // Waits for a total count, e.g. passes + 3 in the tests means three more lines than were
    // already there.
    return WaitUntil([&] { return CountInLog(text) >= occurrences; }, timeoutMs);
}

int SupervisorRun::WaitForExit(int timeoutMs)
{
    // -1 covers no process, no exit within the timeout and a failure to read the exit code.
    if (!m_process || !m_process->Wait(static_cast<uint32_t>(timeoutMs))) {
        return -1;
    }
    uint32_t code = 0;
    return m_process->GetExitCode(code) ? static_cast<int>(code) : -1;
}

void SupervisorRun::Signal(int signal)
{
    ::kill(static_cast<pid_t>(GetPid()), signal);
}

uint32_t SupervisorRun::GetPid() const
{
    return m_process ? m_process->GetProcessId() : 0;
}

std::vector<ChildProcess> SupervisorRun::GetChildren() const
{
    std::vector<ChildProcess> children;
    // Each numeric /proc entry is a process; one that ends between the listing and the read gives
    // an empty stat and is skipped.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string stat = readText(entry.path() / "stat");
        // The command name sits in parentheses and may itself contain spaces or ')', so fields are
        // read after the last ')': first the state, then the parent pid.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream fields(stat.substr(close + 2));
        char state = 0;
        uint32_t parent = 0;
        fields >> state >> parent;
        // Only direct children of the supervisor count, not the children of its workers.
        if (parent == GetPid()) {
            children.push_back({static_cast<uint32_t>(std::stoul(name)), state});
        }
    }
    return children;
}

std::vector<uint32_t> SupervisorRun::GetLiveWorkers() const
{
    std::vector<uint32_t> workers;
    for (const auto& child : GetChildren()) {
        // 'Z' and 'X' are left out; a stopped worker, in state 'T', stays in the list.
        if (child.state != 'Z' && child.state != 'X') {
            workers.push_back(child.pid);
        }
    }
    return workers;
}

bool SupervisorRun::WaitForWorkerCount(size_t count, int timeoutMs) const
{
    // An exact count: more live workers than asked keeps the wait going.
    return WaitUntil([&] { return GetLiveWorkers().size() == count; }, timeoutMs);
}

std::vector<std::string> SupervisorRun::GetCoreIds()
{
    std::vector<std::string> ids;
    const std::string log = Log();
    const std::string marker = "coreId = ";
    // Each id is the 36 characters after "coreId = "; repeats are dropped and first-seen order is
    // kept.
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
        const std::string id = log.substr(at + marker.size(), 36);
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
            ids.push_back(id);
        }
    }
    return ids;
}

Client::Client(uint16_t port) : m_socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(m_socket);
        m_socket = -1;
    }
}

Client::~Client()
{
    if (m_socket >= 0) {
        ::close(m_socket);
    }
}

std::string Client::ReadLine(int timeoutMs)
{
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // One byte per recv, so nothing past the newline is taken from the socket.
    while (m_socket >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd descriptor{m_socket, POLLIN, 0};
        // A passed deadline, a poll timeout or a poll failure all give "timeout", dropping any
        // partial line.
        if (left.count() <= 0 || ::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) {
            return "timeout";
        }
        char byte = 0;
        // End of stream or an error returns what was read so far, empty for a connection closed
        // without data.
        if (::recv(m_socket, &byte, 1, 0) != 1) {
            return line;
        }
        if (byte == '\n') {
            return line;
        }
        line += byte;
    }
    return line;
}

UniqueFd ListenOnFreePort(uint16_t& port)
{
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Binding port 0 lets the kernel choose a free port, read back with getsockname.
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    if (!listener || ::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.Get(), 1) != 0 ||
        ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Any failed step gives port 0 and an empty descriptor.
        port = 0;
        return UniqueFd();
    }
    port = ntohs(address.sin_port);
    return listener;
}

uint64_t ListenerInode(uint16_t port)
{
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream file(table);
        std::string line;
        // The first line of each table is the column header.
        std::getline(file, line);
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            uint64_t inode = 0;
            // Columns in /proc/net/tcp order; the local address is hex ADDR:PORT, so
            // "00000000:7A18" is port 0x7A18 = 31256.
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const size_t colon = local.rfind(':');
            // State 0A is the kernel's listening state; the IPv4 table is searched before the IPv6
            // one.
            if (state == "0A" && colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port) {
                return inode;
            }
        }
    }
    return 0;
}

bool HoldsSocket(uint32_t pid, uint64_t inode)
{
    std::error_code error;
    // Each /proc/<pid>/fd entry is a link, and a socket reads as socket:[inode].
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    // The error_code forms make a vanished process or an unreadable fd folder give false.
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code linkError;
        if (fs::read_symlink(entry.path(), linkError).string() == wanted) {
            return true;
        }
    }
    return false;
}

bool ProcessExists(uint32_t pid)
{
    // Signal 0 only tests the pid: a child that exited but is not reaped still exists, and a
    // process the test may not signal counts as absent.
    return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

} // namespace NsTest
