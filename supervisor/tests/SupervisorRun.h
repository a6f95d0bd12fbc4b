#pragma once
// One CalvaneMaster process started by a test: a folder of its own holding the program,
// the worker program (the stub or the real worker) as CalvaneCore and config.ini, its
// output in out.log, and helpers to wait for log lines, to look at its children and to
// connect browser-side clients to its WebSocket port.

#include "platform/WinProcess.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace NsTest {

struct ChildProcess {
    uint32_t pid;
    char state; // as /proc/<pid>/stat shows it: 'Z' for an exited child not yet reaped
};

// How often `text` occurs in `log`, occurrences not overlapping.
size_t CountOccurrences(const std::string& log, const std::string& text);

class SupervisorRun {
public:
    // `coreProgram` empty: no worker program in the folder.
    SupervisorRun(const std::string& coreProgram, const std::string& settings);
    ~SupervisorRun();
    SupervisorRun(const SupervisorRun&) = delete;
    SupervisorRun& operator=(const SupervisorRun&) = delete;

    // Starts the supervisor with `arguments` and these environment variables, on a
    // WebSocket port that is free when it is picked.
    void Start(const std::vector<std::string>& arguments = {"-b"},
               const std::map<std::string, std::string>& environment = {});
    // The WebSocket port the next Start writes into config.ini (0: a free one is picked).
    void UseWsPort(uint16_t port) { m_fixedWsPort = port; }
    // Starts it with `arguments` and waits until it accepts browsers (on other ports when the
    // picked ones were taken meanwhile).
    bool StartRunning(const std::map<std::string, std::string>& environment = {},
                      const std::vector<std::string>& arguments = {"-b"});
    bool WaitForLog(const std::string& text, int timeoutMs = 20000, size_t occurrences = 1);
    size_t CountInLog(const std::string& text);
    std::string Log();
    // Waits for the exit; the exit code, or -1 when it did not end in time.
    int WaitForExit(int timeoutMs = 20000);
    void Signal(int signal);

    uint32_t GetPid() const;
    uint16_t GetWsPort() const { return m_wsPort; }
    // The control port Start writes into config.ini: the one below the WebSocket port.
    uint16_t GetControlPort() const { return static_cast<uint16_t>(m_wsPort - 1); }
    const std::filesystem::path& GetFolder() const { return m_folder; }
    std::vector<ChildProcess> GetChildren() const;
    // Children that are running, not yet reaped ones left out.
    std::vector<uint32_t> GetLiveWorkers() const;
    // Waits until `count` live workers run.
    bool WaitForWorkerCount(size_t count, int timeoutMs = 20000) const;
    // The core ids named in the log.
    std::vector<std::string> GetCoreIds();

private:
    std::filesystem::path m_folder;
    std::string m_settings;
    uint16_t m_wsPort = 0;
    uint16_t m_fixedWsPort = 0;
    std::shared_ptr<CWinProcess> m_process;
};

// A browser-side client of the WebSocket port.
class Client {
public:
    explicit Client(uint16_t port);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    // The first line the worker wrote (the stub writes its pid); empty when the connection
    // was closed instead.
    std::string ReadLine(int timeoutMs = 15000);
    int Get() const { return m_socket; }

private:
    int m_socket;
};

// A listener on a free port of every IPv4 address, holding that port for the test.
UniqueFd ListenOnFreePort(uint16_t& port);

// The inode of the listening TCP socket on `port`, 0 when none listens.
uint64_t ListenerInode(uint16_t port);
// Whether `pid` holds a socket with that inode.
bool HoldsSocket(uint32_t pid, uint64_t inode);
bool ProcessExists(uint32_t pid);
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs);

} // namespace NsTest
