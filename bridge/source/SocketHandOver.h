#pragma once
// Checks on a socket that arrives through the command pipe.

#include <cstdint>
#include <optional>

namespace NsBridge {

struct HandedOverSocket {
    bool ipv6 = false;
};

// A connected TCP socket (IPv4 or IPv6) gets Nagle switched off and is described; anything
// else is refused.
std::optional<HandedOverSocket> InspectHandedOverSocket(int descriptor);

// How many more descriptors this process may open under its open-file limit: the limit less
// the descriptors open now, as /proc/self/fd lists them (a walk of the open ones only, one or
// two system calls for some hundreds). 0 when not even the listing can be opened for want of a
// descriptor; UINT64_MAX without a limit or without /proc. Any thread.
uint64_t FreeDescriptors();

} // namespace NsBridge
