/*
 * Wraps the socket system calls. Send and receive never block and retry after signals. Connect is
 * started without blocking and waited for with poll, so a shutdown from another thread ends it.
 */
#include "SocketCalls.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <vector>

namespace NsNetworkIO {

namespace {

// The outcome of a connect under way on a non-blocking socket: 0 once it is connected, else an
// errno value (ECONNABORTED when the socket was woken up, shut before it had connected).
int waitForConnect(int socket)
{
    // This waits without limit and returns on writability, error or hang-up, so the outcome is
    // read below.
    if (!waitForSocket(socket, POLLOUT, -1)) {
        return errno ? errno : ETIMEDOUT;
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
        return errno;
    }
    if (error != 0) {
        return error;
    }
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    // A socket shut by wakeSocket before connecting shows no error but has no peer, and this is
    // reported as ECONNABORTED.
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
        return errno == ENOTCONN ? ECONNABORTED : errno;
    }
    return 0;
}

} // namespace

ssize_t sendNow(int socket, const iovec* segments, size_t count)
{
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(segments);
    message.msg_iovlen = count;
    for (;;) {
        // MSG_DONTWAIT keeps this one call non-blocking even on a blocking socket. Only EINTR
        // retries.
        const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0 || errno != EINTR) {
            return sent;
        }
    }
}

ssize_t receiveNow(int socket, char* buffer, size_t size)
{
    for (;;) {
        const ssize_t received = ::recv(socket, buffer, size, MSG_DONTWAIT);
        if (received >= 0 || errno != EINTR) {
            return received;
        }
    }
}

int connectSocket(int socket, const sockaddr* address, socklen_t length)
{
    // Started without blocking and waited for with poll, which a wakeSocket ends.
    const int flags = ::fcntl(socket, F_GETFL);
    if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) {
        return errno;
    }
    int error = 0;
    // EINTR also leaves the connect under way, so it is waited for like EINPROGRESS.
    if (::connect(socket, address, length) != 0) {
        error = errno;
        if (error == EINPROGRESS || error == EINTR) {
            error = waitForConnect(socket);
        }
    }
    // The original flags come back only on success.
    if (error == 0 && ::fcntl(socket, F_SETFL, flags) != 0) {
        error = errno;
    }
    return error;
}

void wakeSocket(int socket)
{
    // This uses shutdown, not close, so the descriptor stays valid. A negative value is ignored.
    if (socket >= 0) {
        ::shutdown(socket, SHUT_RDWR);
    }
}

bool setNonBlocking(int socket)
{
    const int flags = ::fcntl(socket, F_GETFL);
    return flags >= 0 && ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

void acknowledgeNow(int socket)
{
    const int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

bool waitForSocket(int socket, short events, int timeoutMs)
{
    pollfd entry{socket, events, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, timeoutMs);
        if (ready > 0) {
            return true;
        }
        if (ready == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        // EINTR restarts the poll with the full timeout.
        if (errno != EINTR) {
            return false;
        }
    }
}

std::string errorText(int error)
{
    char text[128];
    // The GNU strerror_r returns the text's address, which may be a static string rather than the
    // buffer.
    return ::strerror_r(error, text, sizeof text);
}

} // namespace NsNetworkIO
