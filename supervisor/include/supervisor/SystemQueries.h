#pragma once
// What the supervisor asks the system: a fresh id for a worker and a free port for it, the
// machine's names and addresses, and its memory.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace NsSupervisor {

// A new random UUID in its 36-character lower-case form; empty when none could be made.
std::string CreateUuidString();

// The local port of one /proc/net/{tcp,udp}[6] row ("sl local_address ..." with the
// address as hex "ADDR:PORT"); empty for any other line.
std::optional<uint32_t> ParsePortTableLine(const std::string& line);

// The local ports of every TCP socket (any state) and UDP socket, IPv4 and IPv6, as
// /proc/net tells them.
std::vector<uint32_t> ReadUsedLocalPorts();

// The first port from `start` upwards that neither the system nor `workerPorts` uses; empty
// when there is none up to 65535.
std::optional<uint32_t> FindFreePort(int32_t start, std::vector<uint32_t> workerPorts);

// The machine's host name; empty when the system does not tell.
std::string GetHostName();
// The fully qualified name the resolver gives for the host name; empty when there is none.
std::string GetFullyQualifiedName();
// Every IPv4 address of every network interface, as dotted text, in the order the system
// lists them, each once.
std::vector<std::string> GetIPv4Addresses();
// The machine's physical memory in KiB; 0 when the system does not tell.
uint64_t GetTotalMemoryKB();

} // namespace NsSupervisor
