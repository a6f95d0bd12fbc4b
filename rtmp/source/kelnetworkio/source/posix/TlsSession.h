#pragma once
// One TLS session on a non-blocking socket. The handshake runs on the connecting thread with a
// time limit; afterwards reads and writes never block and are made by the connection's I/O loop.

#include "rtmp/OpenSsl.h"

#include <memory>
#include <mutex>
#include <string>

class TlsSession {
public:
    enum class Result { Done, WouldBlock, Failed };

    // `ssl` is bound to `socket` already; the socket is made non-blocking by the handshake.
    TlsSession(std::shared_ptr<SecuredSocketLayer> ssl, int socket);
    // Sends the close notification if that has not happened; afterwards the socket is not used.
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // Runs the client handshake, for at most `timeoutMs`. On failure `failure` says why and
    // `error` holds an errno value for it.
    bool handshake(unsigned timeoutMs, std::string& failure, int& error);
    // Up to `size` received bytes into `buffer`; Failed also at the end of the connection.
    Result read(char* buffer, size_t size, size_t& received);
    // Writes the front of `data`; `written` is set when Done. After WouldBlock the next call
    // must offer the same bytes again (they may have moved).
    Result write(const char* data, size_t length, size_t& written);
    // Sends the close notification once; later calls and the destructor do nothing.
    void closeNotify();

private:
    Result resultOf(int result) const;

    std::mutex m_mutex;
    std::shared_ptr<SecuredSocketLayer> m_ssl;
    int m_socket;
    // The length of a write that has to be repeated, or 0.
    int m_retryLength = 0;
};
