#pragma once
// The SDK's thin layer over OpenSSL: a TLS client context, one TLS connection on a connected
// socket, and the HMAC-SHA256 of the RTMP handshake.

#include "ByteBuffer.h"

#include <cstdint>
#include <memory>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct x509_store_ctx_st X509_STORE_CTX;

class SslContext {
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
    // The oldest protocol version the context negotiates (TLS1_2_VERSION, ...).
    bool SetMinProtocolVersion(int version);
    // Trusts the system's certificate authorities.
    bool UseDefaultVerifyPaths();
    // Trusts the certificate authorities of a PEM file.
    bool LoadVerifyFile(const std::string& file);

private:
    SslContext();
    SSL_CTX* m_pContext;
};

class SecuredSocketLayer {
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
    // The two halves of SslConnect, for a handshake driven step by step on a non-blocking socket.
    bool SetSocket(int socket);
    int Handshake();
    // The server name sent in the handshake (not for an address literal) and, when
    // `checkCertificate`, the name or address the server's certificate must be issued for.
    bool SetServerName(const std::string& host, bool checkCertificate);
    // Up to `size` bytes read, or an empty pointer when the read gave nothing.
    std::shared_ptr<IByteBuffer> SslRead(int size);
    // The same, with OpenSSL's result of the read in `result`.
    std::shared_ptr<IByteBuffer> SslRead(int size, int& result);
    int SslWrite(const void* data, int length);
    // SSL_get_error for the result of the last call (SSL_ERROR_WANT_READ, ...).
    int GetError(int result) const;
    // Why the last handshake or transfer failed: the certificate check or OpenSSL's error.
    std::string DescribeFailure() const;
    // Sends the close notification now, once; afterwards neither this call nor the destructor
    // touch the socket again, so the socket may be closed and its number reused.
    void SslShutdown();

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
