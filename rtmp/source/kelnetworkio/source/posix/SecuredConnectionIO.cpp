#include "SecuredConnectionIO.h"

#include "TlsClientContext.h"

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
              [this](const char* data, size_t length) { return m_session->write(data, length, sendTimeoutMs()); })
{
}

SecuredConnectionIO::~SecuredConnectionIO()
{
    // The close notification goes out while the socket is still open.
    finishSession();
}

bool SecuredConnectionIO::prepareConnect()
{
    m_context = makeTlsClientContext(m_options);
    return m_context != nullptr;
}

bool SecuredConnectionIO::openSession(int socket, const std::string& host, int& error)
{
    auto ssl = SecuredSocketLayer::Create(m_context);
    if (!ssl->GetSSL() || !ssl->SetServerName(host, m_options.m_bVerifyServer) || !ssl->SetSocket(socket)) {
        SDK_LOG(LogError, "%sCould not set up a TLS session for %s: %s", texts().component, host.c_str(),
                ssl->DescribeFailure().c_str());
        error = ENOMEM;
        return false;
    }
    auto session = std::make_shared<TlsSession>(std::move(ssl), socket);
    std::string failure;
    if (!session->handshake(m_options.m_uHandshakeTimeoutMs, failure, error)) {
        SDK_LOG(LogError, "%sTLS handshake with %s failed: %s", texts().component, host.c_str(), failure.c_str());
        return false;
    }
    m_session = std::move(session);
    return true;
}

std::shared_ptr<IByteBuffer> SecuredConnectionIO::receive(int)
{
    constexpr int kBlockSize = 4096;
    return m_session->read(kBlockSize);
}

void SecuredConnectionIO::finishSession()
{
    if (m_session) {
        m_session->closeNotify();
    }
}
