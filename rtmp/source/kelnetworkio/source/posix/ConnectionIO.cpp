/*
 * Maps nonblocking socket calls onto StreamConnection's Io results. Bytes moved give Done, EAGAIN
 * or EWOULDBLOCK give WouldBlock, and anything else gives Ended. The gathering batch hands its
 * lists to sendOrKeep.
 */
#include "ConnectionIO.h"

#include "SocketCalls.h"

#include <cerrno>

namespace {

const StreamConnection::Texts kTexts{"[ConnectionIO]: ", "[Connection in/out]: ", "", "connectionio"};

} // namespace

ConnectionIO::ConnectionIO()
    : StreamConnection(kTexts),
      m_batch(kDefaultOutputSize, [this](const iovec* segments, size_t count) { return sendOrKeep(segments, count); })
{
}

StreamConnection::Io ConnectionIO::receiveSome(char* buffer, size_t size, size_t& received)
{
    const ssize_t result = NsNetworkIO::receiveNow(socket(), buffer, size);
    if (result > 0) {
        received = static_cast<size_t>(result);
        return Io::Done;
    }
    // A zero result is the peer's orderly shutdown and ends the connection like an error.
    return result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? Io::WouldBlock : Io::Ended;
}

StreamConnection::Io ConnectionIO::sendSegments(const iovec* segments, size_t count, size_t& sent)
{
    const ssize_t result = NsNetworkIO::sendNow(socket(), segments, count);
    // A partial send is still Done; `sent` tells the caller how much went.
    if (result >= 0) {
        sent = static_cast<size_t>(result);
        return Io::Done;
    }
    return errno == EAGAIN || errno == EWOULDBLOCK ? Io::WouldBlock : Io::Ended;
}

StreamConnection::Io ConnectionIO::sendKept(const char* data, size_t length, size_t& sent)
{
    const iovec segment{const_cast<char*>(data), length};
    return sendSegments(&segment, 1, sent);
}
