/*
 * Builds the connect and disconnect log lines for a client; only the host passes through LogText,
 * while the IP and reason are appended as given.
 */
#include "bridge/ClientPeerLines.h"
#include "bridge/LogText.h"

namespace NsBridge {

std::string ClientConnectedLine(std::string_view host, std::string_view ip)
{
    return "Client " + LogText(host) + " connected from IP : " + std::string(ip);
}

std::string ClientDisconnectedLine(std::string_view host, std::string_view ip, std::string_view reason)
{
    return "Client " + LogText(host) + " disconnected from IP : " + std::string(ip) + "- " + std::string(reason);
}

} // namespace NsBridge
