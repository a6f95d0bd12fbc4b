#pragma once
// What the supervisor asks the system: a fresh id for a worker and a free port for it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
