#pragma once
// The IPv4 TCP sockets of the machine as the kernel's table lists them (/proc/net/tcp), for
// tests that look at the connections a process holds without touching them.

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace NsTest {

// TCP states as the table writes them.
constexpr const char* kTcpEstablished = "01";
constexpr const char* kTcpSynSent = "02";
constexpr const char* kTcpListen = "0A";

struct TcpTableEntry {
    int localPort = 0;
    int remotePort = 0;
    std::string state;
};

inline std::vector<TcpTableEntry> readTcpTable()
{
    const auto portOf = [](const std::string& address) {
        const auto colon = address.find(':');
        return colon == std::string::npos ? -1 : std::stoi(address.substr(colon + 1), nullptr, 16);
    };
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the heading
    std::vector<TcpTableEntry> entries;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        std::string remote;
        std::string state;
        fields >> slot >> local >> remote >> state;
        entries.push_back({portOf(local), portOf(remote), state});
    }
    return entries;
}

// Whether a socket listens on the loopback port; read from the table, so that the check takes
// no connection from a server that accepts only one (ffmpeg with -listen).
inline bool listensOn(int port)
{
    const auto entries = readTcpTable();
    return std::any_of(entries.begin(), entries.end(), [&](const TcpTableEntry& entry) {
        return entry.localPort == port && entry.state == kTcpListen;
    });
}

} // namespace NsTest
