/*
 * Checks a socket descriptor handed to the worker and counts how many more descriptors the process
 * may open. InspectHandedOverSocket reads type, domain and protocol through readOption, and
 * accepts only a connected TCP stream socket over IPv4 or IPv6. FreeDescriptors subtracts the
 * entries listed in /proc/self/fd from the soft open-file limit.
 */
#include "SocketHandOver.h"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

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
    // A negative descriptor or any failed option read refuses the socket before anything else is
    // checked.
    if (descriptor < 0 || !readOption(descriptor, SO_TYPE, type) || !readOption(descriptor, SO_DOMAIN, domain) ||
        !readOption(descriptor, SO_PROTOCOL, protocol)) {
        return std::nullopt;
    }
    if (type != SOCK_STREAM || protocol != IPPROTO_TCP || (domain != AF_INET && domain != AF_INET6)) {
        return std::nullopt;
    }
    sockaddr_storage peer{};
    socklen_t peerSize = sizeof(peer);
    // getpeername fails on a socket with no peer, so only a connected socket passes.
    if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) {
        return std::nullopt;
    }
    const int on = 1;
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return HandedOverSocket{domain == AF_INET6};
}

uint64_t FreeDescriptors()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return UINT64_MAX;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir("/proc/self/fd"), ::closedir);
    if (!folder) {
        // If opendir fails with EMFILE or ENFILE, no descriptor is free; any other failure, such
        // as no /proc, is reported as no limit.
        return errno == EMFILE || errno == ENFILE ? 0 : UINT64_MAX;
    }
    uint64_t open = 0;
    while (const dirent* entry = ::readdir(folder.get())) {
        open += entry->d_name[0] != '.' ? 1 : 0;
    }
    open -= open > 0 ? 1 : 0; // the listing's own descriptor
    // Example: a limit of 1024 with 10 names listed counts 9 open and returns 1015; the result
    // never goes below 0.
    return limit.rlim_cur > open ? limit.rlim_cur - open : 0;
}

} // namespace NsBridge
