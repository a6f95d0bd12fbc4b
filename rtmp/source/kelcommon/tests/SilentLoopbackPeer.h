#pragma once
// A TCP peer on loopback that accepts every connection and never answers, for tests of what a
// client does while it waits for its server; and a close racing a connect.

#include "PeerProcess.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace NsTest {

// A peer that accepts every connection and never answers; it counts the connections whose
// client has not closed them yet.
class SilentLoopbackPeer {
public:
    SilentLoopbackPeer() : m_listener(listenOnLoopbackPort(m_port, 512)), m_thread([this] { serve(); }) {}
    ~SilentLoopbackPeer()
    {
        m_stop = true;
        m_thread.join();
        close(m_listener);
    }
    int port() const { return m_port; }
    size_t openConnections() const { return m_open.load(); }

private:
    void serve()
    {
        std::vector<int> connections;
        while (!m_stop.load()) {
            std::vector<pollfd> watched{{m_listener, POLLIN, 0}};
            for (int fd : connections) {
                watched.push_back({fd, POLLIN, 0});
            }
            if (poll(watched.data(), watched.size(), 10) > 0) {
                for (size_t i = 1; i < watched.size(); ++i) {
                    char bytes[4096];
                    if (watched[i].revents != 0 && recv(watched[i].fd, bytes, sizeof bytes, 0) <= 0) {
                        close(watched[i].fd);
                        std::erase(connections, watched[i].fd);
                    }
                }
                if ((watched[0].revents & POLLIN) != 0) {
                    const int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                    if (fd >= 0) {
                        connections.push_back(fd);
                    }
                }
            }
            m_open = connections.size();
        }
        for (int fd : connections) {
            close(fd);
        }
    }

    int m_port = 0;
    int m_listener;
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_open{0};
    std::thread m_thread;
};

// Runs `connect` on this thread while another thread calls `close` again and again until connect
// has returned, then once more; `round` sets how late the first close comes (a few yields).
inline void connectWhileClosing(int round, const std::function<void()>& connect, const std::function<void()>& close)
{
    std::atomic<bool> connecting{false};
    std::atomic<bool> connectReturned{false};
    std::thread closer([&] {
        while (!connecting.load()) {
            std::this_thread::yield();
        }
        for (int delay = 0; delay < round % 32; ++delay) {
            std::this_thread::yield();
        }
        while (!connectReturned.load()) {
            close();
        }
        close();
    });
    connecting = true;
    connect();
    connectReturned = true;
    closer.join();
}

} // namespace NsTest
