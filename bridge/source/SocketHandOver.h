#pragma once
// Checks on a socket that arrives through the command pipe.

#include <optional>

namespace NsBridge {

struct HandedOverSocket {
    bool ipv6 = false;
};

// A connected TCP socket (IPv4 or IPv6) gets Nagle switched off and is described; anything
// else is refused.
std::optional<HandedOverSocket> InspectHandedOverSocket(int descriptor);

} // namespace NsBridge
