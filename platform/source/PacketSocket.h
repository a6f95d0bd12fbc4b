#pragma once
// One message at a time over a sequenced-packet Unix socket, with descriptors passed along.

#include "platform/RandomAccessStream.h"
#include "platform/UniqueFd.h"

#include <cstdint>
#include <vector>

// Messages longer than this are cut here and count as malformed.
inline constexpr uint32_t kMaxPacketSize = 64 * 1024;

struct ReceivedPacket {
    CRandomAccessStream bytes;          // capacity and size: the bytes received
    std::vector<UniqueFd> descriptors;  // every descriptor that came with it
    bool truncated = false;             // the message did not fit
    bool descriptorsLost = false;       // descriptors came that this process could not take
};

enum class ReceiveStatus { kMessage, kNothing, kClosed };

// Takes the next message without waiting.
ReceiveStatus ReceivePacket(int socket, ReceivedPacket& packet);

// Sends `bytes` as one message, with `descriptor` attached unless it is -1. Never waits (a
// peer that stopped reading fails the send) and never raises SIGPIPE.
bool SendPacket(int socket, const CRandomAccessStream& bytes, int descriptor);

// A usable end of a command pipe: a sequenced-packet Unix socket whose peer is this user.
bool IsCommandPipeSocket(int descriptor);

// A connected TCP socket (IPv4 or IPv6), as a browser connection must be.
bool IsConnectedStreamSocket(int descriptor);
