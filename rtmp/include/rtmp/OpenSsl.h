#pragma once
// The SDK's thin layer over OpenSSL: a TLS client context, one TLS connection on a connected
// socket, and the HMAC-SHA256 of the RTMP handshake.

#include "ByteBuffer.h"

#include <cstdint>
#include <memory>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct x509_store_ctx_st X509_STORE_CTX;

class SslContext : public std::enable_shared_from_this<SslContext> {
public:
    // A client context that negotiates the highest version both sides support. Get() is null
    // when OpenSSL could not make one.
    static std::shared_ptr<SslContext> Create();
    ~SslContext();
    SslContext(const SslContext&) = delete;
    SslContext& operator=(const SslContext&) = delete;

    SSL_CTX* Get() const { return m_pContext; }
    int SetCipherList(const char* list);
    void SetVerify(int mode, int (*callback)(int, X509_STORE_CTX*));
    // Adds `options` (SSL_OP_* bits) to the context's options.
    void SetOptions(uint64_t options);

private:
    SslContext();
    SSL_CTX* m_pContext;
};

class SecuredSocketLayer : public std::enable_shared_from_this<SecuredSocketLayer> {
public:
    // A connection of `context`; GetSSL() is null when OpenSSL could not make one. The
    // connection holds its own reference to the OpenSSL context.
    static std::shared_ptr<SecuredSocketLayer> Create(const std::shared_ptr<SslContext>& context);
    // Sends the close notification and frees the connection; the socket stays open.
    ~SecuredSocketLayer();
    SecuredSocketLayer(const SecuredSocketLayer&) = delete;
    SecuredSocketLayer& operator=(const SecuredSocketLayer&) = delete;

    SSL* GetSSL() const { return m_pSsl; }
    // Binds the connection to `socket` and runs the client handshake; OpenSSL's result.
    int SslConnect(int socket);
    // Up to `size` bytes read, or an empty pointer when the read gave nothing.
    std::shared_ptr<IByteBuffer> SslRead(int size);
    int SslWrite(const void* data, int length);

private:
    explicit SecuredSocketLayer(SSL* ssl) : m_pSsl(ssl) {}
    SSL* m_pSsl;
};

namespace NsCommon::NsOpenSsl {

// Writes HMAC-SHA256(key, first dataLength bytes of data) over the first 32 bytes of `out`,
// which must hold at least 32 bytes (otherwise an assertion and nothing written).
void CalcHMACSHA256(const std::shared_ptr<IByteBuffer>& data, unsigned dataLength,
                    const std::shared_ptr<IByteBuffer>& key, const std::shared_ptr<IByteBuffer>& out);

} // namespace NsCommon::NsOpenSsl
