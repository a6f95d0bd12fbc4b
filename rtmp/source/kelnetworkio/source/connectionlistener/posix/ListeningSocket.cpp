/*
 * Opens, accepts on and wakes the listening TCP socket, and sorts accept failures into those that
 * let accepting go on and shortages that call for a pause. open and close share one mutex and the
 * closed flag. A close that comes first turns open into a no-op. A close after open wakes a thread
 * blocked in accept on the same descriptor.
 */
#include "ListeningSocket.h"

#include "../../posix/SocketCalls.h"

#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>

ListeningSocket::Opened ListeningSocket::open(unsigned port, int& error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Checked under the lock, so a close that runs before open leaves no listening socket behind
    // that nobody would wake.
    if (m_bClosed) {
        return Opened::Closed;
    }
    m_fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    // Connections of an earlier listener that linger in TIME_WAIT must not block the port;
    // a second listener on a port in use is still refused.
    const int on = 1;
    if (!m_fd || ::setsockopt(m_fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        error = errno;
        return Opened::OptionFailed;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(m_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = errno;
        return Opened::BindFailed;
    }
    if (::listen(m_fd.get(), SOMAXCONN) != 0) {
        error = errno;
        return Opened::ListenFailed;
    }
    return Opened::Listening;
}

int ListeningSocket::accept(int& error)
{
    const int accepted = ::accept4(m_fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) {
        error = errno;
    }
    return accepted;
}

void ListeningSocket::close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bClosed = true;
    NsNetworkIO::wakeSocket(m_fd.get());
}

bool isResourceShortage(int error)
{
    // isTransientAcceptError falls back to this, so a shortage also counts as transient and the
    // accept loop goes on.
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

bool isTransientAcceptError(int error)
{
    switch (error) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
        return true;
    default:
        return isResourceShortage(error);
    }
}
