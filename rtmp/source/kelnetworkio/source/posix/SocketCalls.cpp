#include "SocketCalls.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <vector>

namespace NsNetworkIO {

bool sendAll(int socket, const iovec* segments, size_t count)
{
    std::vector<iovec> left(segments, segments + count);
    size_t first = 0;
    while (first < left.size()) {
        msghdr message{};
        message.msg_iov = left.data() + first;
        message.msg_iovlen = left.size() - first;
        const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        size_t done = static_cast<size_t>(sent);
        while (first < left.size() && done >= left[first].iov_len) {
            done -= left[first].iov_len;
            ++first;
        }
        if (first < left.size()) {
            left[first].iov_base = static_cast<char*>(left[first].iov_base) + done;
            left[first].iov_len -= done;
        }
    }
    return true;
}

ssize_t receiveSome(int socket, char* buffer, size_t size)
{
    for (;;) {
        const ssize_t received = ::recv(socket, buffer, size, 0);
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
