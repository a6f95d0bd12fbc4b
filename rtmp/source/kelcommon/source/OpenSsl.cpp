#include "rtmp/OpenSsl.h"

#include "rtmp/Exception.h"
#include "rtmp/Logger.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <vector>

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

std::shared_ptr<SecuredSocketLayer> SecuredSocketLayer::Create(const std::shared_ptr<SslContext>& context)
{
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
    if (!m_pSsl || SSL_set_fd(m_pSsl, socket) != 1) {
        return -1;
    }
    return SSL_connect(m_pSsl);
}

std::shared_ptr<IByteBuffer> SecuredSocketLayer::SslRead(int size)
{
    if (!m_pSsl || size <= 0) {
        return nullptr;
    }
    char* block = static_cast<char*>(MemoryManager::New(static_cast<uint64_t>(size)));
    const int read = SSL_read(m_pSsl, block, size);
    if (read <= 0) {
        std::free(block);
        return nullptr;
    }
    return IByteBuffer::Create(static_cast<unsigned>(read), block);
}

int SecuredSocketLayer::SslWrite(const void* data, int length)
{
    return m_pSsl ? SSL_write(m_pSsl, data, length) : -1;
}

namespace NsCommon::NsOpenSsl {

void CalcHMACSHA256(const std::shared_ptr<IByteBuffer>& data, unsigned dataLength,
                    const std::shared_ptr<IByteBuffer>& key, const std::shared_ptr<IByteBuffer>& out)
{
    constexpr unsigned kDigestSize = 32;
    if (!out || out->getSize() < kDigestSize) {
        SDK_ASSERT_FAILED();
        return;
    }
    std::vector<unsigned char> message(dataLength);
    if (dataLength > 0) {
        data->read(reinterpret_cast<char*>(message.data()), dataLength);
    }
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
        return;
    }
    out->write(reinterpret_cast<const char*>(digest), digestLength);
}

} // namespace NsCommon::NsOpenSsl
