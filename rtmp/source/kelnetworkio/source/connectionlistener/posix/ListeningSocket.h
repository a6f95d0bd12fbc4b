#pragma once
// A TCP socket listening on all IPv4 addresses, which another thread can wake out of a blocked
// accept. The descriptor is closed with the object, so its number is not reused while the
// accepting thread may still hold it.

#include "../../posix/UniqueFd.h"

#include <mutex>

class ListeningSocket {
public:
    enum class Opened { Listening, OptionFailed, BindFailed, ListenFailed, Closed };

    ListeningSocket() = default;
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;

    // Creates the socket, binds it to `port` and listens; `error` holds errno on failure.
    // After close() it does nothing and answers Closed.
    Opened open(unsigned port, int& error);
    // The next accepted connection (close-on-exec), or -1 with errno in `error`.
    int accept(int& error);
    // Wakes a blocked accept; every later accept fails.
    void close();

private:
    std::mutex m_mutex; // orders open against close
    UniqueFd m_fd;
    bool m_bClosed = false;
};

// Whether a failed accept only concerns one connection or a passing shortage, so that
// accepting should go on.
bool isTransientAcceptError(int error);
// Whether the failure is a shortage (descriptors, memory) that deserves a pause before the
// next accept.
bool isResourceShortage(int error);
