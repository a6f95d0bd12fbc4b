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

ssize_t sendNow(int socket, const iovec* segments, size_t count)
{
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(segments);
    message.msg_iovlen = count;
    for (;;) {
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
    if (::connect(socket, address, length) == 0) {
        return 0;
    }
    if (errno != EINTR) {
        return errno;
    }
    // An interrupted connect goes on in the background; wait for its outcome.
    if (!waitForSocket(socket, POLLOUT, -1)) {
        return errno ? errno : ETIMEDOUT;
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
        return errno;
    }
    return error;
}

void wakeSocket(int socket)
{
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
        if (errno != EINTR) {
            return false;
        }
    }
}

std::string errorText(int error)
{
    char text[128];
    return ::strerror_r(error, text, sizeof text);
}

} // namespace NsNetworkIO
