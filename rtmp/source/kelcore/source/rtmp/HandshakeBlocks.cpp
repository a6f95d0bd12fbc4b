/*
 * Builds and checks the fixed-size blocks of a digest-signed RTMP handshake. Each block carries a
 * 32-byte HMAC-SHA256 digest at an offset computed from four of its own bytes; the digest covers
 * every other byte of the block and is keyed with the server or player key. buildFirstFlight makes
 * a signed opening block. buildReply checks the peer's version bytes and digest, then signs its
 * reply with a key derived from the peer's digest. When either check fails, it returns an echo of
 * the peer's block instead.
 */
#include "HandshakeBlocks.h"

#include "HandshakeKeys.h"

#include "rtmp/ByteBuffer.h"
#include "rtmp/Logger.h"
#include "rtmp/OpenSsl.h"

#include <cstring>

namespace NsHandshake {

namespace {

constexpr unsigned kDigestSize = 32;

struct HandshakeVersion {
    uint32_t major;
    uint32_t minor;
    uint32_t build;
};

// Minimum peer versions: kind 1 (server), kind 2 (player).
constexpr HandshakeVersion kMinimumVersions[] = {{3, 0, 1}, {9, 0, 116}};

std::shared_ptr<IByteBuffer> bufferOf(const uint8_t* bytes, size_t size)
{
    auto buffer = IByteBuffer::Create(static_cast<unsigned>(size), nullptr);
    if (size > 0) {
        buffer->write(reinterpret_cast<const char*>(bytes), static_cast<unsigned>(size));
    }
    return buffer;
}

Bytes bytesOf(const std::shared_ptr<IByteBuffer>& buffer)
{
    Bytes bytes(buffer->getSize());
    if (!bytes.empty()) {
        buffer->read(reinterpret_cast<char*>(bytes.data()), static_cast<unsigned>(bytes.size()));
    }
    return bytes;
}

Bytes hmac(const Bytes& key, const uint8_t* data, size_t size)
{
    auto out = IByteBuffer::Create(kDigestSize, nullptr);
    NsCommon::NsOpenSsl::CalcHMACSHA256(bufferOf(data, size), static_cast<unsigned>(size),
                                        bufferOf(key.data(), key.size()), out);
    return bytesOf(out);
}

Bytes builtKey(unsigned length, void (*build)(const std::shared_ptr<IByteBuffer>&))
{
    auto buffer = IByteBuffer::Create(length, nullptr);
    build(buffer);
    return bytesOf(buffer);
}

int32_t signedByte(uint8_t byte)
{
    return static_cast<int8_t>(byte);
}

// Writes most significant byte first, so 0x01020304 becomes 01 02 03 04 at offset..offset+3.
void putBigEndian32(Bytes& bytes, unsigned offset, uint32_t value)
{
    for (unsigned i = 0; i < 4; ++i) {
        bytes[offset + i] = static_cast<uint8_t>(value >> (8 * (3 - i)));
    }
}

} // namespace

Bytes playerKey()
{
    return builtKey(kPlayerKeyLength, buildPlayerKey);
}

Bytes serverKey()
{
    return builtKey(kServerKeyLength, buildServerKey);
}

// Fills bytes start, start+2 and so on before end with the sequence x = 117x + 1 mod 256, leaving
// the bytes in between untouched. Seed 0 gives 1, 118, 239. The end is clipped to the vector's
// size.
void fillEverySecondByte(Bytes& bytes, unsigned start, unsigned end, uint8_t seed)
{
    uint8_t x = seed;
    for (unsigned i = start; i < end && i < bytes.size(); i += 2) {
        x = static_cast<uint8_t>(117u * x + 1u);
        bytes[i] = x;
    }
}

// Scheme0 sums the bytes at 8..11 and Scheme1 the bytes at 772..775. The sum mod 728, plus base +
// 4, places the digest just after those bytes. For example, bytes 1, 2, 3, 4 under Scheme0 sum to
// 10 and give offset 22.
unsigned digestOffset(const Bytes& block, DigestScheme scheme)
{
    const unsigned base = scheme == DigestScheme::Scheme0 ? 8 : 772;
    const unsigned sum = static_cast<unsigned>(block[base]) + block[base + 1] + block[base + 2] + block[base + 3];
    return sum % 728 + base + 4;
}

// The digest's 32 bytes at offset are cut out of the message, so the digest can be written into
// the block afterwards without changing what it signs.
Bytes computeDigest(const Bytes& block, unsigned offset, const Bytes& key)
{
    Bytes message;
    message.reserve(kBlockSize - kDigestSize);
    message.insert(message.end(), block.begin(), block.begin() + offset);
    message.insert(message.end(), block.begin() + offset + kDigestSize, block.begin() + kBlockSize);
    return hmac(key, message.data(), message.size());
}

Bytes buildFirstFlight(unsigned now, bool isServer)
{
    Bytes flight(1 + kBlockSize, 0);
    flight[0] = kRtmpVersion;
    putBigEndian32(flight, 1, now);
    // Bytes 5..8 and the even-indexed bytes after 9 stay zero. The fill must come before
    // digestOffset because the offset is read from the filled bytes.
    fillEverySecondByte(flight, 9, 1 + kBlockSize, static_cast<uint8_t>(now & 0xFFu));

    Bytes block(flight.begin() + 1, flight.end());
    const unsigned offset = digestOffset(block, DigestScheme::Scheme0);
    if (offset == 0) {
        SDK_ASSERT_FAILED();
    }
    const Bytes digest = computeDigest(block, offset, isServer ? serverKey() : playerKey());
    std::memcpy(flight.data() + 1 + offset, digest.data(), kDigestSize);
    return flight;
}

// Bytes 4..6 are compared lexicographically as major, minor and build against the minimum picked
// by the kind in byte 7. For example, 9, 0, 124 with kind 2 passes against 9.0.116; a kind other
// than 1 or 2 fails.
bool versionPasses(const Bytes& peerBlock)
{
    const int32_t kind = signedByte(peerBlock[7]);
    if (kind != 1 && kind != 2) {
        return false;
    }
    const HandshakeVersion& minimum = kMinimumVersions[kind - 1];
    const auto major = static_cast<uint32_t>(signedByte(peerBlock[4]));
    const auto minor = static_cast<uint32_t>(signedByte(peerBlock[5]));
    const auto build = static_cast<uint32_t>(signedByte(peerBlock[6]));
    if (major != minimum.major) {
        return major > minimum.major;
    }
    if (minor != minimum.minor) {
        return minor > minimum.minor;
    }
    return build >= minimum.build;
}

bool findPeerDigest(const Bytes& peerBlock, unsigned& offset)
{
    const Bytes key = peerBlock[7] == 1 ? serverKey() : playerKey();
    // Scheme1 is tried before Scheme0 and the first match wins; offset is written only on success.
    for (DigestScheme scheme : {DigestScheme::Scheme1, DigestScheme::Scheme0}) {
        const unsigned candidate = digestOffset(peerBlock, scheme);
        const Bytes digest = computeDigest(peerBlock, candidate, key);
        if (std::memcmp(digest.data(), peerBlock.data() + candidate, kDigestSize) == 0) {
            offset = candidate;
            return true;
        }
    }
    return false;
}

Bytes buildReply(const Bytes& peerBlock, unsigned now)
{
    unsigned peerDigest = 0;
    // On failure the reply is the peer's block unchanged except for bytes 4..7, which carry our
    // time.
    if (!versionPasses(peerBlock) || !findPeerDigest(peerBlock, peerDigest)) {
        Bytes echo = peerBlock;
        putBigEndian32(echo, 4, now);
        return echo;
    }
    Bytes reply(kBlockSize, 0);
    fillEverySecondByte(reply, 0, kBlockSize, static_cast<uint8_t>(now & 0xFFu));

    Bytes keyMaterial = serverKey();
    const Bytes tail = builtKey(kKeyTailLength, buildKeyTail);
    keyMaterial.insert(keyMaterial.end(), tail.begin(), tail.end());

    // The temporary key is the HMAC of the peer's digest under the server key followed by the key
    // tail. The reply's last 32 bytes then hold the HMAC of all its other bytes under that key.
    const Bytes temporaryKey = hmac(keyMaterial, peerBlock.data() + peerDigest, kDigestSize);
    const Bytes signature = hmac(temporaryKey, reply.data(), kBlockSize - kDigestSize);
    std::memcpy(reply.data() + kBlockSize - kDigestSize, signature.data(), kDigestSize);
    return reply;
}

} // namespace NsHandshake
