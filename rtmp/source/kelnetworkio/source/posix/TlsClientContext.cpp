/*
 * Builds the client context one step at a time, logging and returning empty at the first step that
 * fails. With verification on, the trust store comes from the system's default paths when no CA
 * file is named, and otherwise from that file alone.
 */
#include "TlsClientContext.h"

#include "rtmp/Logger.h"

#include <openssl/ssl.h>

using NsCommon::LogError;

std::shared_ptr<SslContext> makeTlsClientContext(const TlsOptions& options)
{
    auto context = SslContext::Create();
    if (!context->Get() || !context->SetMinProtocolVersion(TLS1_2_VERSION)) {
        SDK_LOG(LogError, "[SecuredConnectionIO]: Could not make a TLS context");
        return nullptr;
    }
    context->SetOptions(SSL_OP_NO_RENEGOTIATION);
    // With verification off the context is returned before any trust store is loaded, so a missing
    // or unreadable CA file cannot fail it.
    if (!options.m_bVerifyServer) {
        SDK_LOG(LogError, "[SecuredConnectionIO]: Server certificate verification is switched off: the server is "
                          "not authenticated");
        context->SetVerify(SSL_VERIFY_NONE, nullptr);
        return context;
    }
    context->SetVerify(SSL_VERIFY_PEER, nullptr);
    if (options.m_caFile.empty()) {
        if (!context->UseDefaultVerifyPaths()) {
            SDK_LOG(LogError, "[SecuredConnectionIO]: Could not load the system's certificate authorities");
            return nullptr;
        }
    } else if (!context->LoadVerifyFile(options.m_caFile)) {
        SDK_LOG(LogError, "[SecuredConnectionIO]: Could not load the certificate authorities of %s",
                options.m_caFile.c_str());
        return nullptr;
    }
    return context;
}
