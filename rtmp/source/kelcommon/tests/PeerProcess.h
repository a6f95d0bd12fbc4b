#pragma once
// Real peers for tests: a child process started without a shell and ended with the scope,
// a loopback port reserved for one test, and an nginx RTMP server on loopback.

#include "TempDir.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace NsTest {

// A child process; killed and reaped when the object goes.
class PeerProcess {
public:
    // `output` receives the child's standard output and error (empty: /dev/null).
    PeerProcess(const std::vector<std::string>& argv, const std::string& output = "")
    {
        std::vector<char*> args;
        for (const auto& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string target = output.empty() ? "/dev/null" : output;
        posix_spawn_file_actions_addopen(&actions, 1, target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~PeerProcess() { stop(); }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }

    // Waits at most `timeout` for the child to end by itself; its exit status, or -1.
    int wait(std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (m_pid > 0 && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    void stop()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
};

inline sockaddr_in loopbackAddress(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

// A loopback port that no one listens on, reserved for one test while the object lives, for
// servers that are given a port number rather than a socket (nginx, the SDK's listeners) and for
// connects that must be refused. A port the system hands out for binding to port 0 could be
// taken by another test in the moment between the probe and the server's bind; so the port
// comes from below the system's range for port 0 and outgoing connections, and tests
// of one user coordinate through a lock file per port (released by the system when the process
// ends).
class ReservedLoopbackPort {
public:
    ReservedLoopbackPort()
    {
        const int top = firstSystemPort() - 1;
        constexpr int kBottom = 10000;
        const std::string folder = "/tmp/calvane-port-locks-" + std::to_string(getuid());
        mkdir(folder.c_str(), 0700);
        std::random_device seed;
        int candidate = std::uniform_int_distribution<int>(kBottom, top)(seed);
        for (int tried = 0; tried <= top - kBottom && m_port == 0; ++tried) {
            candidate = candidate >= top ? kBottom : candidate + 1;
            const std::string lock = folder + "/" + std::to_string(candidate);
            const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0) {
                continue;
            }
            if (flock(fd, LOCK_EX | LOCK_NB) == 0 && bindable(candidate)) {
                m_lock = fd;
                m_port = candidate;
            } else {
                close(fd);
            }
        }
    }
    ~ReservedLoopbackPort()
    {
        if (m_lock >= 0) {
            close(m_lock);
        }
    }
    ReservedLoopbackPort(const ReservedLoopbackPort&) = delete;
    ReservedLoopbackPort& operator=(const ReservedLoopbackPort&) = delete;

    // The port; 0 when none could be reserved.
    int port() const { return m_port; }

private:
    // The lowest port the system hands out for port 0.
    static int firstSystemPort()
    {
        std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
        int first = 32768;
        range >> first;
        return first > 20000 ? first : 32768;
    }
    // Whether nothing holds the port, not even a closed connection waiting out its time.
    static bool bindable(int port)
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        const bool free = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (fd >= 0) {
            close(fd);
        }
        return free;
    }

    int m_lock = -1;
    int m_port = 0;
};

// A socket listening on a free loopback port (closed by the caller); `port` receives the port.
inline int listenOnLoopbackPort(int& port, int backlog = 16)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopbackAddress(0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// A socket connected to the loopback port, or -1.
inline int connectToLoopbackPort(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopbackAddress(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether something accepts TCP connections on the loopback port, trying for `timeout`.
inline bool waitForListener(int port, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = connectToLoopbackPort(port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// nginx with its RTMP module on a loopback port, application "live", in a folder of its own;
// optionally with a TLS front (nginx's stream module) on a second port that passes to it.
class NginxRtmpServer {
public:
    struct Options {
        std::string directives;  // into the RTMP server block, e.g. "ping 1s; ping_timeout 1s;"
        std::string certificate; // PEM files of the TLS front; empty: no TLS front
        std::string key;

        static Options withDirectives(std::string directives)
        {
            Options options;
            options.directives = std::move(directives);
            return options;
        }
        static Options withTls(std::string certificate, std::string key)
        {
            Options options;
            options.certificate = std::move(certificate);
            options.key = std::move(key);
            return options;
        }
    };

    explicit NginxRtmpServer(const Options& options = Options())
    {
        const bool tls = !options.certificate.empty();
        if (tls) {
            m_tlsPort = std::make_unique<ReservedLoopbackPort>();
        }
        std::ofstream config(m_folder / "nginx.conf");
        config << "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n";
        if (tls) {
            config << "load_module /usr/lib/nginx/modules/ngx_stream_module.so;\n";
        }
        config << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
               << "pid " << (m_folder / "nginx.pid") << ";\n"
               << "error_log " << (m_folder / "error.log") << " info;\n"
               << "events { worker_connections 64; }\n"
               << "rtmp { server { listen 127.0.0.1:" << port() << "; chunk_size 4096; " << options.directives << "\n"
               << "  application live { live on; } } }\n";
        if (tls) {
            config << "stream { server { listen 127.0.0.1:" << tlsPort() << " ssl;\n"
                   << "  ssl_certificate " << options.certificate << "; ssl_certificate_key " << options.key << ";\n"
                   << "  proxy_pass 127.0.0.1:" << port() << "; } }\n";
        }
        config.close();
        m_process = std::make_unique<PeerProcess>(
            std::vector<std::string>{"/usr/sbin/nginx", "-p", m_folder.path(), "-c", m_folder / "nginx.conf"},
            m_folder / "stdout.log");
        m_ready = m_process->started() && waitForListener(port(), std::chrono::seconds(10)) &&
                  (!tls || waitForListener(tlsPort(), std::chrono::seconds(10)));
    }

    int tlsPort() const { return m_tlsPort ? m_tlsPort->port() : 0; }
    // The rtmps URL of the TLS front for `host`.
    std::string tlsUrl(const std::string& host, const std::string& path = "live") const
    {
        return "rtmps://" + host + ":" + std::to_string(tlsPort()) + "/" + path;
    }

    bool ready() const { return m_ready; }
    // The nginx process (it runs without a master), for a test that stops or kills it.
    pid_t pid() const { return m_process->pid(); }
    int port() const { return m_port.port(); }
    std::string url(const std::string& path = "live") const
    {
        return "rtmp://127.0.0.1:" + std::to_string(port()) + "/" + path;
    }
    std::string errorLog() const
    {
        std::ifstream in(m_folder / "error.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    TempDir m_folder;
    ReservedLoopbackPort m_port;
    std::unique_ptr<ReservedLoopbackPort> m_tlsPort;
    std::unique_ptr<PeerProcess> m_process;
    bool m_ready = false;
};

} // namespace NsTest
