#pragma once
// The worker's log lines about a browser's end of the connection. Its host name comes from the
// reverse lookup of its address, so whoever controls that lookup chooses the name: it is shown
// escaped and cut like any text from outside. Safe from any thread.

#include <string>
#include <string_view>

namespace NsBridge {

// "Client <host> connected from IP : <ip>"
std::string ClientConnectedLine(std::string_view host, std::string_view ip);
// "Client <host> disconnected from IP : <ip>- <reason>"
std::string ClientDisconnectedLine(std::string_view host, std::string_view ip, std::string_view reason);

} // namespace NsBridge
