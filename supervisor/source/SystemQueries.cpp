/*
 * Answers system questions for the supervisor on Linux: which local TCP and UDP ports are in use,
 * the first free port from a start, a random UUID, the host and fully qualified names, the IPv4
 * addresses and the total memory. Port use comes from the /proc/net tables, whose local-address
 * column ParsePortTableLine reads, and FindFreePort merges those ports with the caller's worker
 * ports. Name lookups are logged through loggedSystemName. On failure each query gives an empty
 * text or list, a zero or nullopt.
 */
#include "supervisor/SystemQueries.h"

#include "platform/LogText.h"

#include <boost/log/trivial.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace NsSupervisor {

namespace {

constexpr uint32_t kHighestPort = 65535;

void appendTablePorts(const std::string& path, std::vector<uint32_t>& ports)
{
    // A missing table opens as a failed stream and adds nothing.
    std::ifstream table(path);
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
        if (const auto port = ParsePortTableLine(line)) {
            ports.push_back(*port);
        }
    }
}

std::string hostName()
{
    char name[256] = {};
    // One byte is held back, so the name stays terminated even if gethostname truncates it without
    // a terminator.
    if (::gethostname(name, sizeof name - 1) != 0) {
        return {};
    }
    return name;
}

// Logs which name was asked for (1: fully qualified) and what the system gave.
std::string loggedSystemName(std::string name, bool fullyQualified)
{
    if (name.empty()) {
        BOOST_LOG_TRIVIAL(info) << "GetSystemName :: " << (fullyQualified ? 1 : 0) << " Failed";
    } else {
        BOOST_LOG_TRIVIAL(info) << "GetSystemName :: " << (fullyQualified ? 1 : 0) << " :: " << LogText(name);
    }
    return name;
}

} // namespace

std::optional<uint32_t> ParsePortTableLine(const std::string& line)
{
    std::istringstream fields(line);
    std::string slot;
    std::string local;
    if (!(fields >> slot >> local)) {
        return std::nullopt;
    }
    const size_t colon = local.rfind(':');
    const std::string port = colon == std::string::npos ? std::string() : local.substr(colon + 1);
    // Example: local 0100007F:1F90 gives port 1F90, which is 8080. rfind takes the last colon, so
    // IPv6 addresses also work. At most four hex digits keep the value at 65535 or below. The
    // heading's local_address field has no colon, so it is rejected.
    if (port.empty() || port.size() > 4 || port.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(std::stoul(port, nullptr, 16));
}

std::string CreateUuidString()
{
    uuid_t id;
    uuid_generate_random(id);
    // A null UUID comes back as empty text. The 37 bytes hold the 36 characters and the
    // terminator.
    if (uuid_is_null(id)) {
        return {};
    }
    char text[37] = {};
    uuid_unparse_lower(id, text);
    return text;
}

std::vector<uint32_t> ReadUsedLocalPorts()
{
    std::vector<uint32_t> ports;
    // Every socket state counts, listening or connected, and the same port may appear more than
    // once.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6", "/proc/net/udp", "/proc/net/udp6"}) {
        appendTablePorts(table, ports);
    }
    return ports;
}

std::optional<uint32_t> FindFreePort(int32_t start, std::vector<uint32_t> workerPorts)
{
    std::vector<uint32_t> used = ReadUsedLocalPorts();
    used.insert(used.end(), workerPorts.begin(), workerPorts.end());
    // Sorted and deduplicated so that binary_search can test each candidate.
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    // A start below 1 begins at 1, and the 64-bit counter ends cleanly after 65535. Example: with
    // 8080 and 8081 in use and a start of 8080, 8082 is returned. nullopt means every port from
    // the start up is taken.
    for (int64_t port = std::max<int32_t>(start, 1); port <= kHighestPort; ++port) {
        if (!std::binary_search(used.begin(), used.end(), static_cast<uint32_t>(port))) {
            return static_cast<uint32_t>(port);
        }
    }
    return std::nullopt;
}

std::string GetHostName()
{
    return loggedSystemName(hostName(), false);
}

std::string GetFullyQualifiedName()
{
    const std::string host = hostName();
    std::string name;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (!host.empty() && ::getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0 && found != nullptr) {
        // With AI_CANONNAME, only the first result carries the canonical name. A failed lookup
        // leaves the name empty, which is logged as a failure.
        name = found->ai_canonname != nullptr ? found->ai_canonname : "";
        ::freeaddrinfo(found);
    }
    return loggedSystemName(name, true);
}

std::vector<std::string> GetIPv4Addresses()
{
    std::vector<std::string> addresses;
    ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) != 0) {
        return addresses;
    }
    for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        // An address shared by several interface entries is listed once, in first-seen order.
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr &&
            std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
            addresses.emplace_back(text);
        }
    }
    ::freeifaddrs(interfaces);
    return addresses;
}

uint64_t GetTotalMemoryKB()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    // sysconf returns -1 on failure, which gives 0. Example: 1048576 pages of 4096 bytes give
    // 4194304 KB.
    return pages > 0 && pageSize > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) / 1024 : 0;
}

} // namespace NsSupervisor
