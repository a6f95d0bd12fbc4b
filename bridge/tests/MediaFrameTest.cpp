// Frames to the browser: the piece size that keeps the piece count within 16 bits, and the
// layout of a frame with and without the count.

#include "bridge/MediaFrame.h"

#include <gtest/gtest.h>

#include <string>

using namespace NsBridge;

TEST(VideoPieceSize, TheConfiguredSizeUnlessTheCountWouldNotFit)
{
    const struct {
        uint32_t configured;
        uint32_t length;
        uint32_t size;
    } cases[] = {
        {1000, 2500, 1000},
        {1000, 500, 1000},
        {1000, 0, 1000},
        {1, 65535, 1},            // 65535 pieces: the most that fit
        {1, 65536, 2},            // one more byte: larger pieces
        {1000, 100000000, 1526},  // 100 MB in 65532 pieces
        {0, 10, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.configured) + " " + std::to_string(c.length));
        const uint32_t size = VideoPieceSize(c.configured, c.length);
        EXPECT_EQ(size, c.size);
        EXPECT_LE((uint64_t{c.length} + size - 1) / size, 65535u);
    }
}

TEST(MakeMediaFrame, HeadNameOptionalPieceCountAndPayload)
{
    const std::string payload = "\x17\x01pay";
    const struct {
        std::optional<uint16_t> pieces;
        std::string expected;
    } cases[] = {
        {std::nullopt, std::string("\x05\x00\x00\x01\x02\x00\x00\x00\x02s1", 11) + payload},
        {uint16_t{0x0102}, std::string("\x05\x00\x00\x01\x02\x00\x00\x00\x02s1\x01\x02", 13) + payload},
    };
    for (const auto& c : cases) {
        const QueuedPacket frame =
            MakeMediaFrame(kMediaVideoKeyFrame, 0x102, "s1", c.pieces, payload.data(), uint32_t(payload.size()), 77);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame.buffer.get()), frame.length), c.expected);
        EXPECT_EQ(frame.timestamp, 77);
    }
}
