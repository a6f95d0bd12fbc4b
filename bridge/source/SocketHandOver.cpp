#include "SocketHandOver.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

namespace NsBridge {

namespace {

bool readOption(int descriptor, int option, int& value)
{
    socklen_t size = sizeof(value);
    return ::getsockopt(descriptor, SOL_SOCKET, option, &value, &size) == 0;
}

} // namespace

std::optional<HandedOverSocket> InspectHandedOverSocket(int descriptor)
{
    int type = 0;
    int domain = 0;
    int protocol = 0;
    if (descriptor < 0 || !readOption(descriptor, SO_TYPE, type) || !readOption(descriptor, SO_DOMAIN, domain) ||
        !readOption(descriptor, SO_PROTOCOL, protocol)) {
        return std::nullopt;
    }
    if (type != SOCK_STREAM || protocol != IPPROTO_TCP || (domain != AF_INET && domain != AF_INET6)) {
        return std::nullopt;
    }
    sockaddr_storage peer{};
    socklen_t peerSize = sizeof(peer);
    if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) {
        return std::nullopt;
    }
    const int on = 1;
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return HandedOverSocket{domain == AF_INET6};
}

uint64_t DescriptorsLeftAbove(int descriptor)
{
    rlimit limit{};
    if (descriptor < 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return UINT64_MAX;
    }
    const auto next = static_cast<uint64_t>(descriptor) + 1;
    return limit.rlim_cur > next ? limit.rlim_cur - next : 0;
}

} // namespace NsBridge
