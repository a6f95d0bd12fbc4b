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

// How many descriptor numbers stay free above this one under the open-file limit. New
// descriptors take the lowest free number, so every number below it is in use.
uint64_t DescriptorsLeftAbove(int descriptor);

} // namespace NsBridge
