#pragma once
// The socket calls of the connections and listeners, with Linux's retry rules folded in.

#include <string>
#include <sys/socket.h>
#include <sys/uio.h>

namespace NsNetworkIO {

// Sends what the socket takes now of the segments, without blocking and without raising
// SIGPIPE; the bytes sent, or -1 (errno EAGAIN when the socket is full).
ssize_t sendNow(int socket, const iovec* segments, size_t count);

// Receives up to `size` bytes without blocking; 0 at the peer's close, -1 on failure (errno
// EAGAIN when nothing is there).
ssize_t receiveNow(int socket, char* buffer, size_t size);

// Connects a blocking socket, also when a signal interrupts the wait; 0 or an errno value. A
// wakeSocket from another thread ends the wait with a failure, also one that came before the call.
int connectSocket(int socket, const sockaddr* address, socklen_t length);

// Wakes every thread blocked on the socket (receive, send, accept, poll); the descriptor stays
// open, so its number cannot be reused while those threads still hold it.
void wakeSocket(int socket);

bool setNonBlocking(int socket);

// Has the kernel acknowledge what the socket received at once instead of after its delay; it
// falls back to delaying once the exchange is one-way again.
void acknowledgeNow(int socket);

// Waits until the socket is ready for `events` (POLLIN, POLLOUT) or has an error or hang-up;
// `timeoutMs` < 0 waits without limit. False on time-out or failure.
bool waitForSocket(int socket, short events, int timeoutMs);

// The system's text for an errno value.
std::string errorText(int error);

} // namespace NsNetworkIO
