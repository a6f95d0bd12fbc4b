/*
 * Tests the port and id helpers from SystemQueries against real sockets on the host. bindSocket
 * keeps a socket bound to a kernel-chosen port so a test can hold that port busy while
 * FindFreePort searches upward from it. Other tests check the top of the port range, the shape and
 * distinctness of generated ids, and how single port-table rows are parsed.
 */
#include "supervisor/SystemQueries.h"

#include "platform/UniqueFd.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <regex>
#include <set>

using namespace NsSupervisor;

namespace {

// A socket bound to port 0 on loopback (or the IPv6 wildcard), kept open; its port read back.
struct BoundSocket {
    UniqueFd socket;
    uint32_t port = 0;
};

// Binding to port 0 lets the kernel choose the port, which getsockname then reads back. Failures
// only EXPECT, so a broken socket leaves the test running with port 0.
BoundSocket bindSocket(int family, int type, bool listening, bool dualStack = false)
{
    BoundSocket bound{UniqueFd(::socket(family, type | SOCK_CLOEXEC, 0))};
    EXPECT_TRUE(bound.socket);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET6) {
        // Clearing IPV6_V6ONLY makes the wildcard socket also take IPv4 on the same port;
        // otherwise it is IPv6-only.
        const int v6only = dualStack ? 0 : 1;
        ::setsockopt(bound.socket.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_any;
        length = sizeof(sockaddr_in6);
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(sockaddr_in);
    }
    EXPECT_EQ(::bind(bound.socket.Get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    if (listening) {
        EXPECT_EQ(::listen(bound.socket.Get(), 4), 0);
    }
    EXPECT_EQ(::getsockname(bound.socket.Get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    // The port comes back in network byte order, so ntohs converts it before it is compared with
    // FindFreePort results.
    bound.port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    return bound;
}

TEST(SystemQueriesTest, UsedPortsAreSkipped)
{
    const BoundSocket tcp = bindSocket(AF_INET, SOCK_STREAM, true);
    const BoundSocket udp = bindSocket(AF_INET, SOCK_DGRAM, false);
    const BoundSocket dualStack = bindSocket(AF_INET6, SOCK_STREAM, true, true);
    const BoundSocket udp6 = bindSocket(AF_INET6, SOCK_DGRAM, false);
    // Each search starts at a port that is in use, so any result must lie strictly above it.
    for (const BoundSocket* used : {&tcp, &udp, &dualStack, &udp6}) {
        SCOPED_TRACE(used->port);
        const auto port = FindFreePort(static_cast<int32_t>(used->port), {});
        ASSERT_TRUE(port);
        EXPECT_GT(*port, used->port);
    }
    // Worker ports count as used too.
    const auto free = FindFreePort(static_cast<int32_t>(tcp.port), {tcp.port + 1, tcp.port + 2});
    ASSERT_TRUE(free);
    EXPECT_GE(*free, tcp.port + 3);
}

TEST(SystemQueriesTest, AnEstablishedConnectionHoldsItsPort)
{
    const BoundSocket listener = bindSocket(AF_INET, SOCK_STREAM, true);
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(listener.port));
    ASSERT_EQ(::connect(client.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The client never listens; its ephemeral port is held only by the established connection.
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(client.Get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    const uint32_t clientPort = ntohs(address.sin_port);
    const auto port = FindFreePort(static_cast<int32_t>(clientPort), {});
    ASSERT_TRUE(port);
    EXPECT_NE(*port, clientPort);
}

TEST(SystemQueriesTest, NoPortAbove65535)
{
    // 65536 is past the range, and starting at 65535 with 65535 reserved leaves no candidate, so
    // both return empty.
    EXPECT_FALSE(FindFreePort(65536, {}));
    const auto port = FindFreePort(65535, {65535});
    EXPECT_FALSE(port);
}

TEST(SystemQueriesTest, CoreIdsAreFreshLowerCaseUuids)
{
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    // The set counts distinct values, so 1000 entries means no id repeated.
    for (int i = 0; i < 1000; ++i) {
        const std::string id = CreateUuidString();
        ASSERT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

} // namespace

namespace {

TEST(SystemQueriesTest, PortTableRows)
{
    // The local port is hex after the colon of the second field: 2329 gives 9001 and FFFF gives
    // 65535. A header row, a five-digit field, an empty or negative field, and an empty line give
    // nothing.
    const std::pair<const char*, std::optional<uint32_t>> rows[] = {
        {"   0: 0100007F:2329 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000", 9001u},
        {"   1: 00000000000000000000000000000000:FFFF 00000000000000000000000000000000:0000 07", 65535u},
        {"  sl  local_address rem_address   st tx_queue", std::nullopt},
        {"   2: 0100007F:12345 00000000:0000 0A", std::nullopt},
        {"   3: 0100007F: 00000000:0000 0A", std::nullopt},
        {"   4: 0100007F:-1 00000000:0000 0A", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [row, port] : rows) {
        EXPECT_EQ(ParsePortTableLine(row), port) << row;
    }
}

} // namespace
