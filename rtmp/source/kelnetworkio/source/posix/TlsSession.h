#pragma once
// One TLS session on a non-blocking socket, shared by a connection's reader and writer thread.
// Every OpenSSL call on the session runs under the session's lock and never blocks; the
// threads wait for the socket outside the lock.

#include "rtmp/ByteBuffer.h"
#include "rtmp/OpenSsl.h"

#include <memory>
#include <mutex>
#include <string>

class TlsSession {
public:
    // `ssl` is bound to `socket` already; the socket is made non-blocking by the handshake.
    TlsSession(std::shared_ptr<SecuredSocketLayer> ssl, int socket);
    // Sends the close notification if that has not happened; afterwards the socket is not used.
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // Runs the client handshake, for at most `timeoutMs`. On failure `failure` says why and
    // `error` holds an errno value for it.
    bool handshake(unsigned timeoutMs, std::string& failure, int& error);
    // Up to `size` received bytes; empty at the end of the connection or on failure.
    std::shared_ptr<IByteBuffer> read(int size);
    // Writes all `length` bytes; waits at most `timeoutMs` (< 0: no limit) each time the socket
    // cannot take more. False on failure.
    bool write(const char* data, size_t length, int timeoutMs);
    // Sends the close notification once; later calls and the destructor do nothing.
    void closeNotify();

private:
    enum class Wait { None, Readable, Writable, Failed };

    // What the socket must become before a call that answered `result` can be repeated.
    Wait waitAfter(int result) const;
    static short eventsOf(Wait wait);

    std::mutex m_mutex;
    std::shared_ptr<SecuredSocketLayer> m_ssl;
    int m_socket;
};
