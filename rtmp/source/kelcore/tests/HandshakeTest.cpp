/*
 * Checks the RTMP handshake at two levels. The first is the pure block functions: the version
 * gate, the first-flight layout, digest lookup and reply signing, tested against hand-built peer
 * blocks. The second is the handshake controller, driven between in-process instances. Peer blocks
 * are a patterned filler with version bytes at 4..7, signed at the offset a digest scheme picks,
 * so every HMAC can be recomputed here and compared. Controller tests read pushState and
 * fetchState, where 3 means that direction is finished. They also count events to see when the
 * handshake is announced and what leftover data goes up.
 */
#include "ControllerTesting.h"
#include "HandshakeBlocks.h"
#include "HandshakeKeys.h"

#include "rtmp/OpenSsl.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace NsHandshake;
using NsTest::ControllerUnderTest;

namespace {

// Makes a kBlockSize block whose even and odd positions are filled from two different seeds, then
// writes major, minor and build at bytes 4 to 6 and the kind at byte 7, the only fields the gate
// table varies; e.g. (10, 0, 45, 2) is a player-kind block that passes.
Bytes blockWithVersion(uint8_t major, uint8_t minor, uint8_t build, uint8_t kind)
{
    Bytes block(kBlockSize, 0);
    fillEverySecondByte(block, 0, kBlockSize, 77);
    fillEverySecondByte(block, 1, kBlockSize, 13);
    block[4] = major;
    block[5] = minor;
    block[6] = build;
    block[7] = kind;
    return block;
}

// A peer block signed under `scheme` with the key its kind calls for.
Bytes signedPeerBlock(uint8_t kind, DigestScheme scheme, unsigned& offset)
{
    // Kind 1 gets a server version, 3.5.1, and is signed with serverKey; kind 2 gets a player
    // version, 10.0.45, signed with playerKey. Both versions pass the gate, so findPeerDigest is
    // expected to locate the digest.
    Bytes block = kind == 1 ? blockWithVersion(3, 5, 1, 1) : blockWithVersion(10, 0, 45, 2);
    // The offset goes back through the reference so the caller can check that findPeerDigest
    // reports the same position.
    offset = digestOffset(block, scheme);
    const Bytes digest = computeDigest(block, offset, kind == 1 ? serverKey() : playerKey());
    std::memcpy(block.data() + offset, digest.data(), 32);
    return block;
}

// HMAC-SHA256 of data under key, computed through the library wrapper on byte buffers, so expected
// signatures are recomputed independently of the handshake builders; the result is always 32
// bytes.
Bytes hmacOf(const Bytes& key, const Bytes& data)
{
    auto out = IByteBuffer::Create(32, nullptr);
    auto keyBuffer = IByteBuffer::Create(static_cast<unsigned>(key.size()), nullptr);
    keyBuffer->write(reinterpret_cast<const char*>(key.data()), static_cast<unsigned>(key.size()));
    auto dataBuffer = IByteBuffer::Create(static_cast<unsigned>(data.size()), nullptr);
    dataBuffer->write(reinterpret_cast<const char*>(data.data()), static_cast<unsigned>(data.size()));
    NsCommon::NsOpenSsl::CalcHMACSHA256(dataBuffer, static_cast<unsigned>(data.size()), keyBuffer, out);
    Bytes digest(32);
    out->read(reinterpret_cast<char*>(digest.data()), 32);
    return digest;
}

// The echo reply is the peer block unchanged except bytes 4..7, which carry now big-endian: e.g.
// now 0xA0B0C0D0 puts A0 B0 C0 D0 there, and every other byte must match.
bool isEchoOf(const Bytes& reply, const Bytes& peer, unsigned now)
{
    Bytes expected = peer;
    expected[4] = static_cast<uint8_t>(now >> 24);
    expected[5] = static_cast<uint8_t>(now >> 16);
    expected[6] = static_cast<uint8_t>(now >> 8);
    expected[7] = static_cast<uint8_t>(now);
    return reply == expected;
}

} // namespace

// Read from the table: kind 2 passes from 9.0.116 up (9.0.115 and 8.200.0 fail), kind 1 passes
// from 3.0.1 up (3.0.0 and 2.9.9 fail), a major of 0x80 passes, and kinds 0, 3 and 0x81 fail
// whatever the version.
TEST(HandshakeVersionGate, Table)
{
    struct Case {
        uint8_t major, minor, build, kind;
        bool passes;
    };
    const Case cases[] = {
        {10, 0, 45, 2, true},  {9, 0, 116, 2, true},  {9, 0, 115, 2, false}, {9, 1, 0, 2, true},
        {8, 200, 0, 2, false},  {3, 0, 1, 1, true},    {3, 0, 0, 1, false},   {2, 9, 9, 1, false},
        {4, 0, 0, 1, true},    {0x80, 0, 0, 2, true}, {3, 0, 1, 0, false},   {3, 0, 1, 3, false},
        {10, 0, 45, 0x81, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(versionPasses(blockWithVersion(c.major, c.minor, c.build, c.kind)), c.passes)
            << int(c.major) << "." << int(c.minor) << "." << int(c.build) << " kind " << int(c.kind);
    }
}

// For both roles the flight is version byte 3, the time big-endian, four zero bytes, then a block
// whose digest sits at a Scheme0 offset within 12..739 and is signed with the role's key.
TEST(HandshakeBlocks, FirstFlightLayoutAndSignature)
{
    const unsigned now = 0x01020304;
    for (bool isServer : {false, true}) {
        const Bytes flight = buildFirstFlight(now, isServer);
        ASSERT_EQ(flight.size(), 1 + kBlockSize);
        EXPECT_EQ(flight[0], 3);
        EXPECT_EQ(Bytes(flight.begin() + 1, flight.begin() + 5), (Bytes{1, 2, 3, 4}));
        EXPECT_EQ(Bytes(flight.begin() + 5, flight.begin() + 9), (Bytes{0, 0, 0, 0}));

        const Bytes block(flight.begin() + 1, flight.end());
        const unsigned offset = digestOffset(block, DigestScheme::Scheme0);
        EXPECT_GE(offset, 12u);
        EXPECT_LE(offset, 739u);
        // The filler seeded with the time's low byte, outside the digest.
        uint8_t x = 4;
        // The filler on every second flight byte from index 9 follows x = 117x + 1 mod 256, seeded
        // with now's low byte 4: the first value is 469 mod 256 = 213. Flight index i is block
        // index i - 1, which is what the digest window is compared against.
        for (unsigned i = 9; i < 1 + kBlockSize; i += 2) {
            x = static_cast<uint8_t>(117 * x + 1);
            const unsigned blockIndex = i - 1;
            // The 32 digest bytes overwrite the filler, so they are skipped here and checked
            // separately below.
            if (blockIndex < offset || blockIndex >= offset + 32) {
                ASSERT_EQ(flight[i], x) << i;
            }
        }
        // The client signs with playerKey and the server with serverKey.
        const Bytes digest = computeDigest(block, offset, isServer ? serverKey() : playerKey());
        EXPECT_EQ(Bytes(block.begin() + offset, block.begin() + offset + 32), digest);
    }
}

// For each kind and scheme, the digest must be found where it was written. The reply's last 32
// bytes must be HMAC(HMAC(serverKey + key tail, peer digest), reply[0..1504)), where 1504 is the
// block size minus the 32-byte signature.
TEST(HandshakeBlocks, DigestReplyAtEitherSchemeElseEcho)
{
    const unsigned now = 0xA0B0C0D0;
    // The key material for the temporary key is serverKey followed by the kKeyTailLength bytes
    // that buildKeyTail writes into a buffer.
    Bytes keyMaterial = serverKey();
    auto tail = IByteBuffer::Create(kKeyTailLength, nullptr);
    buildKeyTail(tail);
    Bytes tailBytes(kKeyTailLength);
    tail->read(reinterpret_cast<char*>(tailBytes.data()), kKeyTailLength);
    keyMaterial.insert(keyMaterial.end(), tailBytes.begin(), tailBytes.end());

    for (uint8_t kind : {1, 2}) {
        for (DigestScheme scheme : {DigestScheme::Scheme1, DigestScheme::Scheme0}) {
            unsigned offset = 0;
            const Bytes peer = signedPeerBlock(kind, scheme, offset);
            unsigned found = 0;
            ASSERT_TRUE(findPeerDigest(peer, found));
            EXPECT_EQ(found, offset);

            const Bytes reply = buildReply(peer, now);
            ASSERT_EQ(reply.size(), kBlockSize);
            const Bytes temporaryKey = hmacOf(keyMaterial, Bytes(peer.begin() + offset, peer.begin() + offset + 32));
            const Bytes signature = hmacOf(temporaryKey, Bytes(reply.begin(), reply.begin() + 1504));
            EXPECT_EQ(Bytes(reply.begin() + 1504, reply.end()), signature);
            // Only the last 32 bytes depend on the peer's digest.
            unsigned otherOffset = 0;
            // Built with the same now, so any difference between the two replies can only come
            // from the peer block.
            const Bytes otherReply = buildReply(signedPeerBlock(kind == 1 ? 2 : 1, scheme, otherOffset), now);
            EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 1504), Bytes(otherReply.begin(), otherReply.begin() + 1504));
            EXPECT_NE(Bytes(reply.begin() + 1504, reply.end()), Bytes(otherReply.begin() + 1504, otherReply.end()));
        }
    }

    // No digest was ever written, so findPeerDigest fails and buildReply falls back to the echo.
    const Bytes unsigned_ = blockWithVersion(10, 0, 45, 2);
    unsigned found = 0;
    EXPECT_FALSE(findPeerDigest(unsigned_, found));
    EXPECT_TRUE(isEchoOf(buildReply(unsigned_, now), unsigned_, now));

    unsigned offset = 0;
    // A correctly signed player block set to 9.0.115 (minor is already 0) fails the gate, so the
    // reply is the echo even though a valid digest is present.
    Bytes tooOld = signedPeerBlock(2, DigestScheme::Scheme0, offset);
    tooOld[4] = 9;
    tooOld[6] = 115;
    EXPECT_TRUE(isEchoOf(buildReply(tooOld, now), tooOld, now));

    // This side's own first flight names no kind: it always gets the echo.
    const Bytes flight = buildFirstFlight(now, false);
    // Bytes 4..7 of this block are the four zero bytes after the time, so its kind byte is 0,
    // which the gate refuses.
    const Bytes ownBlock(flight.begin() + 1, flight.end());
    EXPECT_TRUE(isEchoOf(buildReply(ownBlock, now), ownBlock, now));
}

// A 29-byte buffer is shorter than each key: playerKey is 30 bytes and serverKey 36. The player
// and tail builders each log one assert and the server builder logs nothing. None of them writes,
// so the buffer stays zero-filled.
TEST(HandshakeKeysTest, BuildersRefuseShortBuffers)
{
    NsTest::ScopedLogger logger(NsCommon::LogAssert);
    auto shortBuffer = IByteBuffer::Create(29, nullptr);
    shortBuffer->fill(0, 29);
    buildPlayerKey(shortBuffer);
    buildServerKey(shortBuffer);
    buildKeyTail(shortBuffer);
    EXPECT_EQ(logger->count(), 2u); // the server-key builder stays silent
    for (unsigned i = 0; i < 29; ++i) {
        EXPECT_EQ(*shortBuffer->at(i), 0);
    }
    EXPECT_EQ(playerKey().size(), 30u);
    EXPECT_EQ(serverKey().size(), 36u);
}

class HandshakeBetweenControllers : public testing::TestWithParam<unsigned> {};

TEST_P(HandshakeBetweenControllers, CompletesInAnySplit)
{
    ControllerUnderTest client(false);
    ControllerUnderTest server(true);
    // Only the client is told data is ready; the server starts answering once the client's first
    // flight reaches it.
    client.controller->notifyDataReady();
    NsTest::runHandshake(client, server, GetParam());

    for (auto* side : {&client, &server}) {
        EXPECT_EQ(side->controller->pushState(), 3);
        EXPECT_EQ(side->controller->fetchState(), 3);
        EXPECT_EQ(side->count(ProtocolHandshakeDone), 1u);
        // Nothing past the handshake went up to either upper layer.
        EXPECT_TRUE(side->upper->received.empty());
    }
    // 1537 + 1536 each way; the data phase starts with nothing sent.
    EXPECT_EQ(client.controller->totalBytesSent(), 3073u);
    EXPECT_EQ(server.controller->totalBytesSent(), 3073u);

    // The same split then carries ordinary data across after the handshake, unchanged.
    client.upper->outgoing.push_back(NsTest::bufferOf({"data after"}));
    NsTest::pumpBetween(*client.controller, *server.controller, GetParam());
    std::string arrived;
    for (const auto& bytes : server.upper->received) {
        arrived += NsTest::contentOf(bytes);
    }
    EXPECT_EQ(arrived, "data after");
}

// The parameter is the piece size given to runHandshake and pumpBetween: single bytes, an odd
// size, one block, one whole first flight, and more than a flight at once.
INSTANTIATE_TEST_SUITE_P(Pieces, HandshakeBetweenControllers, testing::Values(1u, 7u, 1536u, 1537u, 4096u));

// One buffer holds the client's C0 and C1 plus the first 100 bytes of C2. The next holds the other
// kBlockSize - 100 bytes of C2 and 11 extra bytes, which must come out alone.
TEST(HandshakeController, OneBufferCarriesSeveralStatesAndLeftoverData)
{
    ControllerUnderTest server(true);
    // The server's own first flight is taken before any input arrives.
    server.controller->fetch(); // first flight out
    const Bytes flight = buildFirstFlight(5, false);
    Bytes stream(flight.begin(), flight.end());
    stream.insert(stream.end(), 100, 0x42); // part of C2
    server.controller->push(NsTest::bufferOf({std::string(stream.begin(), stream.end())}));
    // Past C0 and C1 but still short of a full C2, so the receive side is not finished.
    EXPECT_EQ(server.controller->pushState(), 2);

    std::string rest(kBlockSize - 100, '\x42');
    rest += "chunk bytes";
    server.controller->push(NsTest::bufferOf({rest}));
    EXPECT_EQ(server.controller->pushState(), 3);
    ASSERT_EQ(server.upper->received.size(), 1u);
    EXPECT_EQ(NsTest::contentOf(server.upper->received[0]), "chunk bytes");
    // Done is announced before the leftover goes up.
    const auto calls = server.events->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().id, ProtocolHandshakeDone);
}

TEST(HandshakeController, SendSideWaitsForThePeer)
{
    ControllerUnderTest client(false);
    // After its 1537-byte first flight the client has nothing more to send until the peer's block
    // arrives.
    ASSERT_EQ(client.controller->fetch()->getSize(), 1537u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(client.controller->fetch());
    }
    EXPECT_EQ(client.controller->fetchState(), 1);

    // A lone version byte changes neither state nor output and raises no DataReady.
    client.controller->push(NsTest::bufferOf({"\x03"}));
    EXPECT_EQ(client.controller->pushState(), 1);
    EXPECT_EQ(client.count(DataReady), 0u); // the first flight had already left
    EXPECT_FALSE(client.controller->fetch());
}

TEST(HandshakeController, ServerAnswersTheVersionByte)
{
    // A server that has sent nothing yet answers the first byte it receives: one DataReady, then
    // its 1537-byte first flight is ready to fetch.
    ControllerUnderTest server(true);
    server.controller->push(NsTest::bufferOf({"\x03"}));
    EXPECT_EQ(server.count(DataReady), 1u);
    auto flight = server.controller->fetch();
    ASSERT_TRUE(flight);
    EXPECT_EQ(flight->getSize(), 1537u);
}
