/*
 * Supplies StreamConnection's TLS hooks. prepareConnect builds the client context, and openSession
 * runs a time-limited handshake on each connected socket. Reads and writes then go through that
 * session, and its results are mapped to the connection's Io values. Outgoing chunks are gathered
 * by a coalescing batch, whose blocks go to sendOrKeep.
 */
#include "SecuredConnectionIO.h"

#include "TlsClientContext.h"

#include "rtmp/LogText.h"
#include "rtmp/Logger.h"

#include <cerrno>

using NsCommon::LogError;

namespace {

const StreamConnection::Texts kTexts{"[SecuredConnectionIO]: ", "[SecuredConnection in/out]: ",
                                     "[SecureConnection in/out]:", "securedconnectionio"};

} // namespace

SecuredConnectionIO::SecuredConnectionIO(TlsOptions options)
    : StreamConnection(kTexts),
      m_options(std::move(options)),
      m_batch(kDefaultOutputSize,
              [this](const char* data, size_t length) {
                  // sendOrKeep writes each gathered block now, or keeps the unsent rest (all of it
                  // when bytes are already kept) for a later pass.
                  const iovec segment{const_cast<char*>(data), length};
                  return sendOrKeep(&segment, 1);
              })
{
}

// finishSession is called here because in the base destructor this class's override no longer
// applies.
SecuredConnectionIO::~SecuredConnectionIO()
{
    // The close notification goes out while the socket is still open.
    finishSession();
}

bool SecuredConnectionIO::prepareConnect()
{
    // This is built anew for each Connect, and a null context makes Connect fail before any
    // address is resolved.
    m_context = makeTlsClientContext(m_options);
    return m_context != nullptr;
}

bool SecuredConnectionIO::openSession(int socket, const std::string& host, int& error)
{
    auto ssl = SecuredSocketLayer::Create(m_context);
    // Any setup failure, whether of the session, the server name (verified as the options say) or
    // the socket, is reported as ENOMEM.
    if (!ssl->GetSSL() || !ssl->SetServerName(host, m_options.m_bVerifyServer) || !ssl->SetSocket(socket)) {
        SDK_LOG(LogError, "%sCould not set up a TLS session for %s: %s", texts().component,
                NsCommon::logText(host).c_str(), ssl->DescribeFailure().c_str());
        error = ENOMEM;
        return false;
    }
    // m_session is only set once the handshake succeeds, so a failed address leaves it untouched.
    auto session = std::make_shared<TlsSession>(std::move(ssl), socket);
    std::string failure;
    // Connect passes its lastError here, so a failed handshake's error is what it reports if no
    // later address works.
    if (!session->handshake(m_options.m_uHandshakeTimeoutMs, failure, error)) {
        SDK_LOG(LogError, "%sTLS handshake with %s failed: %s", texts().component, NsCommon::logText(host).c_str(),
                failure.c_str());
        return false;
    }
    m_session = std::move(session);
    return true;
}

namespace {

StreamConnection::Io ioOf(TlsSession::Result result)
{
    switch (result) {
    case TlsSession::Result::Done: return StreamConnection::Io::Done;
    case TlsSession::Result::WouldBlock: return StreamConnection::Io::WouldBlock;
    // Every other result ends the connection.
    default: return StreamConnection::Io::Ended;
    }
}

} // namespace

StreamConnection::Io SecuredConnectionIO::receiveSome(char* buffer, size_t size, size_t& received)
{
    // drainedBy answers false, so the receive loop keeps reading until WouldBlock or its round
    // limit.
    return ioOf(m_session->read(buffer, size, received));
}

StreamConnection::Io SecuredConnectionIO::sendKept(const char* data, size_t length, size_t& sent)
{
    return ioOf(m_session->write(data, length, sent));
}

StreamConnection::Io SecuredConnectionIO::sendSegments(const iovec* segments, size_t count, size_t& sent)
{
    sent = 0;
    // Each segment is its own TLS write. With segments of 100 and 50 bytes where the second would
    // block, sent is 100 and Done is returned, so sendOrKeep keeps the 50.
    for (size_t i = 0; i < count; ++i) {
        size_t written = 0;
        const Io io = sendKept(static_cast<const char*>(segments[i].iov_base), segments[i].iov_len, written);
        if (io == Io::Ended) {
            return io;
        }
        if (io == Io::WouldBlock) {
            // WouldBlock becomes Done once bytes went, because sendOrKeep counts nothing sent on
            // WouldBlock.
            return sent > 0 ? Io::Done : Io::WouldBlock;
        }
        sent += written;
    }
    return Io::Done;
}

void SecuredConnectionIO::finishSession()
{
    // Without a session there is nothing to notify.
    if (m_session) {
        m_session->closeNotify();
    }
}
