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

// A writer that needs received bytes shares them with the reader, which may take them first:
// it looks again after this long.
constexpr int kWriterReadRetryMs = 100;

} // namespace

TlsSession::TlsSession(std::shared_ptr<SecuredSocketLayer> ssl, int socket) : m_ssl(std::move(ssl)), m_socket(socket) {}

TlsSession::~TlsSession()
{
    closeNotify();
}

short TlsSession::eventsOf(Wait wait)
{
    return wait == Wait::Readable ? POLLIN : POLLOUT;
}

TlsSession::Wait TlsSession::waitAfter(int result) const
{
    switch (m_ssl->GetError(result)) {
    case SSL_ERROR_WANT_READ:
        return Wait::Readable;
    case SSL_ERROR_WANT_WRITE:
        return Wait::Writable;
    default:
        return Wait::Failed;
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
        Wait wait;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ERR_clear_error();
            const int result = m_ssl->Handshake();
            if (result == 1) {
                return true;
            }
            wait = waitAfter(result);
            if (wait == Wait::Failed) {
                error = EPROTO;
                failure = m_ssl->DescribeFailure();
                return false;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || !NsNetworkIO::waitForSocket(m_socket, eventsOf(wait), static_cast<int>(left))) {
            error = ETIMEDOUT;
            failure = "the handshake took too long";
            return false;
        }
    }
}

std::shared_ptr<IByteBuffer> TlsSession::read(int size)
{
    for (;;) {
        Wait wait;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ERR_clear_error();
            int result = 0;
            auto bytes = m_ssl->SslRead(size, result);
            if (bytes) {
                return bytes;
            }
            wait = waitAfter(result);
        }
        if (wait == Wait::Failed || !NsNetworkIO::waitForSocket(m_socket, eventsOf(wait), -1)) {
            return nullptr;
        }
    }
}

bool TlsSession::write(const char* data, size_t length, int timeoutMs)
{
    while (length > 0) {
        const int piece = length > INT_MAX ? INT_MAX : static_cast<int>(length);
        Wait wait;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ERR_clear_error();
            const int result = m_ssl->SslWrite(data, piece);
            if (result > 0) {
                data += result;
                length -= static_cast<size_t>(result);
                continue;
            }
            wait = waitAfter(result);
        }
        if (wait == Wait::Failed) {
            return false;
        }
        if (wait == Wait::Readable) {
            if (!NsNetworkIO::waitForSocket(m_socket, POLLIN, kWriterReadRetryMs) && errno != ETIMEDOUT) {
                return false;
            }
        } else if (!NsNetworkIO::waitForSocket(m_socket, POLLOUT, timeoutMs)) {
            return false;
        }
    }
    return true;
}

void TlsSession::closeNotify()
{
    SigpipeGuard noSigpipe;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ssl->SslShutdown();
}
