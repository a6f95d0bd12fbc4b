/*
 * Wraps one SSL object bound to a socket behind a mutex, so the handshake, reads, writes and the
 * close notification never overlap. The handshake makes the socket non-blocking, then alternates
 * handshake steps with waits for whichever readiness OpenSSL asked for, all under one deadline.
 * Read and write turn OpenSSL's want-read and want-write answers into WouldBlock and every other
 * answer into Failed.
 */
#include "TlsSession.h"

#include "SigpipeGuard.h"
#include "SocketCalls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <poll.h>

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

TlsSession::TlsSession(std::shared_ptr<SecuredSocketLayer> ssl, int socket) : m_ssl(std::move(ssl)), m_socket(socket)
{
    // Moving-buffer mode lets a repeated write pass the same bytes from a different address, since
    // the caller's pending bytes may be moved between attempts.
    SSL_set_mode(m_ssl->GetSSL(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

TlsSession::~TlsSession()
{
    closeNotify();
}

TlsSession::Result TlsSession::resultOf(int result) const
{
    switch (m_ssl->GetError(result)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        return Result::WouldBlock;
    default:
        return Result::Failed;
    }
}

bool TlsSession::handshake(unsigned timeoutMs, std::string& failure, int& error)
{
    SigpipeGuard noSigpipe;
    if (!NsNetworkIO::setNonBlocking(m_socket)) {
        error = errno;
        failure = NsNetworkIO::errorText(error);
        return false;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        short events = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The error queue is cleared first so the error looked up below reflects this
            // handshake step only.
            ERR_clear_error();
            const int result = m_ssl->Handshake();
            if (result == 1) {
                return true;
            }
            switch (m_ssl->GetError(result)) {
            case SSL_ERROR_WANT_READ: events = POLLIN; break;
            case SSL_ERROR_WANT_WRITE: events = POLLOUT; break;
            default:
                error = EPROTO;
                failure = m_ssl->DescribeFailure();
                return false;
            }
        }
        // The time left is taken anew each round, so the whole handshake is bounded by timeoutMs,
        // not each wait. With 3000 ms allowed and 2900 already spent, the last wait gets 100 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || !NsNetworkIO::waitForSocket(m_socket, events, static_cast<int>(left))) {
            error = ETIMEDOUT;
            failure = "the handshake took too long";
            return false;
        }
    }
}

TlsSession::Result TlsSession::read(char* buffer, size_t size, size_t& received)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ERR_clear_error();
    const int result = SSL_read(m_ssl->GetSSL(), buffer, size > INT_MAX ? INT_MAX : static_cast<int>(size));
    if (result > 0) {
        received = static_cast<size_t>(result);
        return Result::Done;
    }
    return resultOf(result);
}

TlsSession::Result TlsSession::write(const char* data, size_t length, size_t& written)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // After a WouldBlock the blocked length is offered again, because OpenSSL needs a repeated
    // write to match. If 9000 bytes blocked and the caller now offers 12000, only 9000 go into
    // this call.
    const int piece = m_retryLength > 0 ? m_retryLength : (length > INT_MAX ? INT_MAX : static_cast<int>(length));
    ERR_clear_error();
    const int result = m_ssl->SslWrite(data, piece);
    if (result > 0) {
        m_retryLength = 0;
        written = static_cast<size_t>(result);
        return Result::Done;
    }
    const Result outcome = resultOf(result);
    if (outcome == Result::WouldBlock) {
        m_retryLength = piece;
    }
    return outcome;
}

void TlsSession::closeNotify()
{
    SigpipeGuard noSigpipe;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ssl->SslShutdown();
}
