#pragma once
// Helpers for the transport tests: a layer that feeds and drains a connection, loopback
// sockets, and counts of the process's descriptors and threads.

#include "ByteBufferTesting.h"
#include "EventTesting.h"
#include "TestWaits.h"
#include "posix/UniqueFd.h"

#include "rtmp/NetworkIO.h"

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <dirent.h>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>

namespace NsTest {

using namespace std::chrono_literals;

// The layer above a connection: queues bytes to send (firing DataReady) and collects what
// the connection receives.
class TestLayer : public IBytesSink,
                  public IBytesPump,
                  public EventSourceImpl,
                  public std::enable_shared_from_this<TestLayer> {
public:
    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override
    {
        result.reset();
        if (id == IID_IEventSource) {
            NsCommon::answerInterface<IEventSource>(result, this);
        } else if (id == IID_IBytesSink) {
            NsCommon::answerInterface<IBytesSink>(result, this);
        } else if (id == IID_IBytesPump) {
            NsCommon::answerInterface<IBytesPump>(result, this);
        }
    }

    void push(std::shared_ptr<IByteBuffer> bytes) override
    {
        if (onPush) {
            onPush(bytes);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received += contentOf(bytes);
        m_changed.notify_all();
    }

    std::shared_ptr<IByteBuffer> fetch() override
    {
        if (onFetch) {
            onFetch();
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_outgoing.empty() || std::chrono::steady_clock::now() < m_heldUntil) {
            return nullptr;
        }
        auto next = m_outgoing.front();
        m_outgoing.pop_front();
        return next;
    }

    unsigned fetchAgainAfter() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto left = m_heldUntil - std::chrono::steady_clock::now();
        return left > 0ms ? static_cast<unsigned>(std::chrono::ceil<std::chrono::milliseconds>(left).count()) : 0;
    }

    // Holds what is queued back until `until`, as a write throttle does: a fetch before then
    // gives nothing and tells how long to wait.
    void holdUntil(std::chrono::steady_clock::time_point until)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_heldUntil = until;
    }

    // Queues `bytes` and wakes the connection's writer.
    void send(std::shared_ptr<IByteBuffer> bytes)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_outgoing.push_back(std::move(bytes));
        }
        fireEvent(DataReady, nullptr);
    }
    void send(const std::string& text) { send(bufferOf({text})); }

    // Waits until at least `count` bytes have arrived; everything received so far.
    std::string waitForBytes(size_t count, std::chrono::milliseconds timeout = 20s)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, timeout, [&] { return m_received.size() >= count; });
        return m_received;
    }

    std::string received()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }

    // Links the layer with `connection` both ways, as the protocol stack does.
    void attach(const std::shared_ptr<INetworkIO>& connection)
    {
        connection->SetBytesSink(std::static_pointer_cast<IBytesSink>(shared_from_this()));
        connection->SetBytesPump(std::static_pointer_cast<IBytesPump>(shared_from_this()));
        subscribeEvent(shared_from_this(), connection, "", DataReady);
    }

    // Set before the connection's threads run.
    std::function<void(const std::shared_ptr<IByteBuffer>&)> onPush;
    std::function<void()> onFetch;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::shared_ptr<IByteBuffer>> m_outgoing;
    std::string m_received;
    std::chrono::steady_clock::time_point m_heldUntil;
};

// A socket listening on a free loopback port.
inline UniqueFd listenOnLoopback(int& port)
{
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd.get(), 16) != 0) {
        return UniqueFd();
    }
    socklen_t length = sizeof address;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// The next connection on `listener`, waiting at most `timeout`.
inline UniqueFd acceptWithin(int listener, std::chrono::milliseconds timeout = 10s)
{
    pollfd ready{listener, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(timeout.count())) != 1) {
        return UniqueFd();
    }
    return UniqueFd(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// A plain loopback client socket connected to `port`.
inline UniqueFd connectToLoopback(int port)
{
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return UniqueFd();
    }
    return fd;
}

// Reads from `fd` until `count` bytes arrived, the peer closed or `timeout` passed.
inline std::string readAtLeast(int fd, size_t count, std::chrono::milliseconds timeout = 20s)
{
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (data.size() < count && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 50) != 1) {
            continue;
        }
        char buffer[65536];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        data.append(buffer, static_cast<size_t>(n));
    }
    return data;
}

// Distinct, position-dependent bytes, so that a lost or reordered piece shows.
inline std::string patternBytes(size_t count, unsigned seed = 0)
{
    std::string bytes(count, '\0');
    for (size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    }
    return bytes;
}

} // namespace NsTest
