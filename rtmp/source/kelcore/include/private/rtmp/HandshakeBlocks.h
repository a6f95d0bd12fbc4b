#pragma once
// The blocks of the RTMP handshake: the first flight (version byte and a signed 1536-byte
// block), and the reply to the peer's block (a digest reply, or a plain echo).

#include <cstdint>
#include <vector>

namespace NsHandshake {

inline constexpr unsigned kBlockSize = 1536;
inline constexpr uint8_t kRtmpVersion = 3;

using Bytes = std::vector<uint8_t>;

enum class DigestScheme { Scheme0, Scheme1 };

// Writes the sequence x(k) = (117 x(k-1) + 1) mod 256, x(0) = seed, as x(1), x(2), ... at
// offsets start, start + 2, ... below end.
void fillEverySecondByte(Bytes& bytes, unsigned start, unsigned end, uint8_t seed);

// Where a block's digest lies under a scheme: scheme 0 between 12 and 739, scheme 1 between
// 776 and 1503, chosen by four of the block's bytes.
unsigned digestOffset(const Bytes& block, DigestScheme scheme);

// HMAC-SHA256 under `key` of the block without its 32 digest bytes at `offset`.
Bytes computeDigest(const Bytes& block, unsigned offset, const Bytes& key);

// 1537 bytes: version 3, the time, a zero version field and the filler; signed with the server
// key for the server side, else the player key.
Bytes buildFirstFlight(unsigned now, bool isServer);

// Whether the peer's block names a peer kind (server 1, player 2) of at least the minimum version.
bool versionPasses(const Bytes& peerBlock);

// The scheme whose digest checks out in the peer's block, if any.
bool findPeerDigest(const Bytes& peerBlock, unsigned& offset);

// This side's reply to the peer's first block: a digest reply when the peer's version and
// digest allow it, else the peer's block with bytes 4 to 7 replaced by `now`.
Bytes buildReply(const Bytes& peerBlock, unsigned now);

Bytes playerKey();
Bytes serverKey();

} // namespace NsHandshake
