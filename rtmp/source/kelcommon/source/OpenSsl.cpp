/*
 * Wraps OpenSSL for TLS clients. SslContext owns an SSL_CTX built for the client method and is
 * configured before SecuredSocketLayer::Create makes an SSL from it. The usual order is to set the
 * server name, SslConnect on a connected socket, then SslRead/SslWrite and SslShutdown. A failed
 * creation leaves a null handle, which the calls check for and answer with a failure value.
 * CalcHMACSHA256 computes HMAC-SHA256 over bytes taken from IByteBuffers.
 */
#include "rtmp/OpenSsl.h"

#include "rtmp/Exception.h"
#include "rtmp/Logger.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <vector>

// SSL_CTX_new may return null; the setters below check for it.
SslContext::SslContext() : m_pContext(SSL_CTX_new(TLS_client_method())) {}

SslContext::~SslContext()
{
    SSL_CTX_free(m_pContext);
}

std::shared_ptr<SslContext> SslContext::Create()
{
    return std::shared_ptr<SslContext>(new SslContext());
}

int SslContext::SetCipherList(const char* list)
{
    return m_pContext ? SSL_CTX_set_cipher_list(m_pContext, list) : 0;
}

void SslContext::SetVerify(int mode, int (*callback)(int, X509_STORE_CTX*))
{
    if (m_pContext) {
        SSL_CTX_set_verify(m_pContext, mode, callback);
    }
}

void SslContext::SetOptions(uint64_t options)
{
    if (m_pContext) {
        SSL_CTX_set_options(m_pContext, options);
    }
}

bool SslContext::SetMinProtocolVersion(int version)
{
    return m_pContext && SSL_CTX_set_min_proto_version(m_pContext, version) == 1;
}

bool SslContext::UseDefaultVerifyPaths()
{
    return m_pContext && SSL_CTX_set_default_verify_paths(m_pContext) == 1;
}

bool SslContext::LoadVerifyFile(const std::string& file)
{
    return m_pContext && SSL_CTX_load_verify_locations(m_pContext, file.c_str(), nullptr) == 1;
}

std::shared_ptr<SecuredSocketLayer> SecuredSocketLayer::Create(const std::shared_ptr<SslContext>& context)
{
    // A missing context still yields a layer, holding null, whose calls all fail.
    SSL* ssl = (context && context->Get()) ? SSL_new(context->Get()) : nullptr;
    return std::shared_ptr<SecuredSocketLayer>(new SecuredSocketLayer(ssl));
}

SecuredSocketLayer::~SecuredSocketLayer()
{
    if (m_pSsl) {
        SSL_shutdown(m_pSsl);
        SSL_free(m_pSsl);
    }
}

int SecuredSocketLayer::SslConnect(int socket)
{
    if (!SetSocket(socket)) {
        return -1;
    }
    // Returns SSL_connect's result: 1 on success, otherwise a value to pass to GetError.
    return Handshake();
}

bool SecuredSocketLayer::SetSocket(int socket)
{
    return m_pSsl && SSL_set_fd(m_pSsl, socket) == 1;
}

int SecuredSocketLayer::Handshake()
{
    return m_pSsl ? SSL_connect(m_pSsl) : -1;
}

namespace {

bool isAddressLiteral(const std::string& host)
{
    // Sized for an IPv6 address, which also holds an IPv4 one.
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

} // namespace

// Names are sent for server name indication. When checkCertificate is set, an address literal is
// matched against the certificate's IP entries and a name against its host names.
bool SecuredSocketLayer::SetServerName(const std::string& host, bool checkCertificate)
{
    if (!m_pSsl) {
        return false;
    }
    const bool literal = isAddressLiteral(host);
    // Server name indication carries host names only, never addresses.
    if (!literal && !host.empty() && SSL_set_tlsext_host_name(m_pSsl, host.c_str()) != 1) {
        return false;
    }
    if (!checkCertificate) {
        return true;
    }
    if (literal) {
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_pSsl), host.c_str()) == 1;
    }
    // Rejects partial wildcards, so a certificate for "w*.example.com" does not match.
    SSL_set_hostflags(m_pSsl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set1_host(m_pSsl, host.c_str()) == 1;
}

std::shared_ptr<IByteBuffer> SecuredSocketLayer::SslRead(int size)
{
    int result = 0;
    return SslRead(size, result);
}

std::shared_ptr<IByteBuffer> SecuredSocketLayer::SslRead(int size, int& result)
{
    // -1 stays the result when there is no layer or the size is not positive.
    result = -1;
    if (!m_pSsl || size <= 0) {
        return nullptr;
    }
    char* block = static_cast<char*>(MemoryManager::New(static_cast<uint64_t>(size)));
    result = SSL_read(m_pSsl, block, size);
    if (result <= 0) {
        std::free(block);
        return nullptr;
    }
    // The buffer takes the block but records only the bytes actually read.
    return IByteBuffer::Create(static_cast<unsigned>(result), block);
}

int SecuredSocketLayer::SslWrite(const void* data, int length)
{
    return m_pSsl ? SSL_write(m_pSsl, data, length) : -1;
}

int SecuredSocketLayer::GetError(int result) const
{
    // Without a layer every result maps to SSL_ERROR_SSL.
    return m_pSsl ? SSL_get_error(m_pSsl, result) : SSL_ERROR_SSL;
}

std::string SecuredSocketLayer::DescribeFailure() const
{
    if (m_pSsl) {
        const long verify = SSL_get_verify_result(m_pSsl);
        // A certificate verification failure is reported before the error queue, since it is the
        // more specific cause.
        if (verify != X509_V_OK) {
            return std::string("certificate check failed: ") + X509_verify_cert_error_string(verify);
        }
    }
    // Peeking leaves the queue intact for other readers.
    const unsigned long error = ERR_peek_last_error();
    if (error == 0) {
        return "no TLS error recorded";
    }
    char text[256];
    ERR_error_string_n(error, text, sizeof text);
    return text;
}

void SecuredSocketLayer::SslShutdown()
{
    // The quiet flag set below makes later calls return here, so shutdown is attempted once; it
    // also stops the destructor's SSL_shutdown from sending close_notify again.
    if (!m_pSsl || SSL_get_quiet_shutdown(m_pSsl)) {
        return;
    }
    // close_notify is sent only over a finished handshake.
    if (SSL_is_init_finished(m_pSsl)) {
        SSL_shutdown(m_pSsl);
    }
    SSL_set_quiet_shutdown(m_pSsl, 1);
    // Clears errors left by the shutdown so they are not reported by a later DescribeFailure on
    // this thread.
    ERR_clear_error();
}

namespace NsCommon::NsOpenSsl {

// Reads dataLength bytes from the start of data and the whole key, then writes the 32-byte digest
// at the start of out, which must hold at least 32 bytes.
void CalcHMACSHA256(const std::shared_ptr<IByteBuffer>& data, unsigned dataLength,
                    const std::shared_ptr<IByteBuffer>& key, const std::shared_ptr<IByteBuffer>& out)
{
    constexpr unsigned kDigestSize = 32;
    if (!out || out->getSize() < kDigestSize) {
        SDK_ASSERT_FAILED();
        return;
    }
    // Copied into contiguous memory because the buffers may be split into chunks.
    std::vector<unsigned char> message(dataLength);
    if (dataLength > 0) {
        data->read(reinterpret_cast<char*>(message.data()), dataLength);
    }
    // A null key is treated as a zero-length key.
    std::vector<unsigned char> keyBytes(key ? key->getSize() : 0);
    if (!keyBytes.empty()) {
        key->read(reinterpret_cast<char*>(keyBytes.data()), static_cast<unsigned>(keyBytes.size()));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = kDigestSize;
    if (HMAC(EVP_sha256(), keyBytes.data(), static_cast<int>(keyBytes.size()), message.data(), message.size(), digest,
             &digestLength) == nullptr ||
        digestLength != kDigestSize) {
        SDK_ASSERT_FAILED();
        out->fill(0, kDigestSize); // never leave what the buffer held as a digest
        return;
    }
    out->write(reinterpret_cast<const char*>(digest), digestLength);
}

} // namespace NsCommon::NsOpenSsl
