// The growable big-endian byte stream: growth rules, bounded reads and storage operations.

#include "platform/RandomAccessStream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

namespace {

// Copies the first `count` bytes of the block from GetData(), whatever the write position is, so
// tests can also see spare capacity. `count` must not exceed the capacity.
std::vector<uint8_t> contentOf(const CRandomAccessStream& stream, uint32_t count)
{
    return std::vector<uint8_t>(stream.GetData(), stream.GetData() + count);
}

// Writes 1, 2, …, count, each cast to uint8_t. Every byte is distinct and nonzero for counts up to
// 255, so kept bytes stand out against zero-filled growth.
void fill(CRandomAccessStream& stream, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        stream.PutByte(static_cast<uint8_t>(i + 1));
    }
}

} // namespace

// When a write does not fit, the capacity grows by the larger of the current capacity and the
// write's length. For example, "abcd" into a full 3 needs 4 > 3, so 3 + 4 = 7; a u32 into a full 5
// needs 4 ≤ 5, so it doubles to 10.
TEST(RandomAccessStream, WriterGrowthTable)
{
    struct Case {
        const char* name;
        uint32_t initialCapacity;
        // Bytes written before the write under test, so the write position equals `filled`. When
        // it equals the capacity, the next write cannot fit.
        uint32_t filled;
        std::function<void(CRandomAccessStream&)> write;
        uint32_t expectedCapacity;
    };
    const uint8_t five[5] = {1, 2, 3, 4, 5};
    const Case cases[] = {
        {"u32 into empty allocates 4", 0, 0, [](auto& s) { s.PutUInt32BE(7); }, 4},
        {"byte into empty allocates 1", 0, 0, [](auto& s) { s.PutByte(7); }, 1},
        {"byte into full 1 grows by 1", 1, 1, [](auto& s) { s.PutByte(7); }, 2},
        {"byte into full 2 doubles", 2, 2, [](auto& s) { s.PutByte(7); }, 4},
        {"u16 into full 2 grows by 2", 2, 2, [](auto& s) { s.PutUInt16BE(7); }, 4},
        {"u16 into full 3 doubles", 3, 3, [](auto& s) { s.PutUInt16BE(7); }, 6},
        {"u32 into full 4 grows by 4", 4, 4, [](auto& s) { s.PutUInt32BE(7); }, 8},
        {"u32 into full 5 doubles", 5, 5, [](auto& s) { s.PutUInt32BE(7); }, 10},
        {"5 bytes into full 5 grow by 5", 5, 5, [&](auto& s) { s.PutBytes(five, 5); }, 10},
        {"5 bytes into full 6 double", 6, 6, [&](auto& s) { s.PutBytes(five, 5); }, 12},
        {"5 bytes into empty allocate 5", 0, 0, [&](auto& s) { s.PutBytes(five, 5); }, 5},
        {"string into full 3 grows by length", 3, 3, [](auto& s) { s.PutString("abcd"); }, 7},
        {"bytes that fit do not grow", 16, 2, [&](auto& s) { s.PutBytes(five, 5); }, 16},
    };
    for (const auto& c : cases) {
        CRandomAccessStream stream(c.initialCapacity);
        fill(stream, c.filled);
        // Runs after fill on the same stream; only the resulting capacity is compared.
        c.write(stream);
        EXPECT_EQ(stream.GetCapacity(), c.expectedCapacity) << c.name;
    }
}

TEST(RandomAccessStream, FirstWriteThenDoubling)
{
    // A default-constructed stream has no block until its first write.
    CRandomAccessStream stream;
    EXPECT_EQ(stream.GetData(), nullptr);
    stream.PutUInt32BE(0x01020304);
    EXPECT_EQ(stream.GetCapacity(), 4u);
    // The fifth byte does not fit in 4, and 1 ≤ 4, so the capacity doubles to 8. The three
    // unwritten bytes read as zero, which shows that growth zero-fills.
    stream.PutByte(0xAA);
    EXPECT_EQ(stream.GetCapacity(), 8u);
    EXPECT_EQ(contentOf(stream, 8), (std::vector<uint8_t>{1, 2, 3, 4, 0xAA, 0, 0, 0}));
}

TEST(RandomAccessStream, WritersAreBigEndianAndChain)
{
    CRandomAccessStream stream;
    // Each Put returns the stream, so calls chain. PutString writes only the characters, with no
    // terminator or length prefix: 2 + 4 + 1 + 2 = 9 bytes.
    stream.PutUInt16BE(0x0102).PutUInt32BE(0x03040506).PutByte(7).PutString("ab");
    EXPECT_EQ(stream.GetSize(), 9u);
    EXPECT_EQ(contentOf(stream, 9), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 'a', 'b'}));
}

TEST(RandomAccessStream, GrowRules)
{
    CRandomAccessStream empty;
    // Grow(0) on a stream with no block allocates 100 zeroed bytes.
    empty.Grow(0);
    EXPECT_EQ(empty.GetCapacity(), 100u);
    EXPECT_EQ(contentOf(empty, 100), std::vector<uint8_t>(100, 0));

    CRandomAccessStream stream(10);
    fill(stream, 3);
    // With a block, Grow(0) doubles (10 → 20) while Grow(5) adds exactly 5 (20 → 25). The written
    // 1, 2, 3 survive both steps and the rest reads as zero.
    stream.Grow(0);
    EXPECT_EQ(stream.GetCapacity(), 20u);
    stream.Grow(5);
    EXPECT_EQ(stream.GetCapacity(), 25u);
    std::vector<uint8_t> expected{1, 2, 3};
    expected.resize(25, 0);
    EXPECT_EQ(contentOf(stream, 25), expected);
}

TEST(RandomAccessStream, GrowingPast4GiBThrows)
{
    // Doubling 0x80000001 or adding 0x7FFFFFFF to it passes UINT32_MAX, so Grow throws
    // length_error and leaves the capacity unchanged.
    CRandomAccessStream stream(0x80000001u);
    EXPECT_THROW(stream.Grow(0), std::length_error);
    EXPECT_THROW(stream.Grow(0x7FFFFFFFu), std::length_error);
    EXPECT_EQ(stream.GetCapacity(), 0x80000001u);
}

TEST(RandomAccessStream, GrowthNearTheLimitStopsAt4GiB)
{
    struct Case {
        uint32_t capacity;
        uint32_t writePosition;
        uint64_t count;
        uint32_t expected;
    };
    // The first two rows double 8 to 16. In the third, the needed end 0x80000002 fits, so the
    // doubled result is capped at UINT32_MAX. In the fifth, 0x80000000 + 0x7FFFFFFF ends exactly
    // at UINT32_MAX.
    const Case cases[] = {
        {8, 8, 1, 16},
        {8, 8, 8, 16},
        {0x80000001u, 0x80000001u, 1, UINT32_MAX},        // doubling would pass the limit
        {0xC0000000u, 0x10u, 0xC0000000u, UINT32_MAX},    // growing by count would pass it
        {0x80000000u, 0x80000000u, 0x7FFFFFFFu, UINT32_MAX},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GrownStreamCapacity(c.capacity, c.writePosition, c.count), c.expected)
            << c.capacity << " " << c.writePosition << " " << c.count;
    }
    // Here the needed end itself passes UINT32_MAX (0x80000000 + 0x80000000 = 2^32, and UINT32_MAX
    // + 1), so no capped capacity can hold it and the call throws.
    EXPECT_THROW(GrownStreamCapacity(0x80000000u, 0x80000000u, 0x80000000u), std::length_error);
    EXPECT_THROW(GrownStreamCapacity(UINT32_MAX, UINT32_MAX, 1), std::length_error);
}

TEST(RandomAccessStream, ReadersAreBoundedByCapacity)
{
    // Reads are bounded by the capacity (16), not by the 5 written bytes, so the 12-byte read
    // succeeds and its last 7 bytes come from zeroed spare space.
    CRandomAccessStream stream(16);
    const uint8_t five[5] = {1, 2, 3, 4, 5};
    stream.PutBytes(five, 5);
    uint8_t read[12];
    std::memset(read, 0xFF, sizeof read);
    EXPECT_TRUE(stream.ReadBytes(read, 12));
    EXPECT_EQ(std::vector<uint8_t>(read, read + 12), (std::vector<uint8_t>{1, 2, 3, 4, 5, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(stream.GetReadPosition(), 12u);
    EXPECT_EQ(stream.GetRemaining(), 0u); // the reader went past the written bytes

    // Three bytes left before the capacity: no 32-bit value.
    CRandomAccessStream short3(7);
    // Capacity 7, fully written; after a 4-byte read, only 3 bytes remain before the capacity.
    fill(short3, 7);
    short3.ReadBytes(read, 4);
    // A 32-bit read that would pass the capacity yields 0 and does not move the reader. The
    // out-parameter form overwrites the 1 with 0, and ReadBytes reports false, also without
    // moving.
    EXPECT_EQ(short3.ReadUInt32BE(), 0u);
    EXPECT_EQ(short3.GetReadPosition(), 4u);
    uint32_t value = 1;
    short3.ReadUInt32BE(value);
    EXPECT_EQ(value, 0u);
    EXPECT_FALSE(short3.ReadBytes(read, 4));
    EXPECT_EQ(short3.GetReadPosition(), 4u);
}

TEST(RandomAccessStream, ReadByteAtCapacityAndWithoutBlock)
{
    // With no block, ReadByte yields 0 and the read position stays 0.
    CRandomAccessStream none;
    EXPECT_EQ(none.ReadByte(), 0);
    EXPECT_EQ(none.GetReadPosition(), 0u);

    CRandomAccessStream stream(2);
    stream.PutByte(9).PutByte(8);
    uint8_t byte = 0;
    stream.ReadByte(byte);
    EXPECT_EQ(byte, 9);
    EXPECT_EQ(stream.ReadByte(), 8);
    // At the capacity of 2, a further ReadByte yields 0 and the position stays at 2.
    EXPECT_EQ(stream.ReadByte(), 0);
    EXPECT_EQ(stream.GetReadPosition(), 2u);
}

TEST(RandomAccessStream, ReadUInt32AndReadInto)
{
    CRandomAccessStream stream;
    stream.PutUInt32BE(0xDEADBEEF).PutUInt32BE(0x01020304);
    // The four bytes are reassembled most significant first. Remaining is 8 written minus 4 read.
    EXPECT_EQ(stream.ReadUInt32BE(), 0xDEADBEEFu);
    EXPECT_EQ(stream.GetRemaining(), 4u);

    CRandomAccessStream other;
    // ReadInto appends the next 4 bytes to `other`. With the reader at 8, which is both size and
    // capacity here, one more byte fails and `other` keeps size 4.
    EXPECT_TRUE(stream.ReadInto(other, 4));
    EXPECT_EQ(contentOf(other, 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_FALSE(stream.ReadInto(other, 1));
    EXPECT_EQ(other.GetSize(), 4u);
}

TEST(RandomAccessStream, ReserveAdvancesUnlessKept)
{
    CRandomAccessStream stream;
    // With `true`, Reserve grows the capacity to 10 without moving the write position. With
    // `false`, it advances the write position by 6 inside the existing capacity.
    stream.Reserve(10, true);
    EXPECT_EQ(stream.GetCapacity(), 10u);
    EXPECT_EQ(stream.GetSize(), 0u);
    stream.Reserve(6, false);
    EXPECT_EQ(stream.GetSize(), 6u);
    EXPECT_EQ(stream.GetCapacity(), 10u);
    stream.Reserve(5, false); // 6 + 5 > 10 and 5 < 10: doubles
    EXPECT_EQ(stream.GetCapacity(), 20u);
    // The write position keeps advancing after growth: 6 + 5 = 11.
    EXPECT_EQ(stream.GetSize(), 11u);
}

TEST(RandomAccessStream, ResetWithCapacity)
{
    CRandomAccessStream stream(8);
    fill(stream, 6);
    stream.ReadByte();
    // Kept to show that resetting to an equal capacity reuses the same block.
    uint8_t* block = stream.GetData();
    // Same capacity: the block and its old bytes stay, the write position returns to 0, and the
    // read position stays at 1.
    stream.ResetWithCapacity(8);
    EXPECT_EQ(stream.GetData(), block);
    EXPECT_EQ(stream.GetSize(), 0u);
    EXPECT_EQ(stream.GetReadPosition(), 1u);
    EXPECT_EQ(contentOf(stream, 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));

    // A larger capacity gives 20 zeroed bytes, while the read position is still left at 1.
    stream.ResetWithCapacity(20);
    EXPECT_EQ(stream.GetCapacity(), 20u);
    EXPECT_EQ(contentOf(stream, 20), std::vector<uint8_t>(20, 0));
    EXPECT_EQ(stream.GetReadPosition(), 1u);
}

TEST(RandomAccessStream, ResizeKeepsOrZeroes)
{
    CRandomAccessStream stream(8);
    fill(stream, 8);
    // Shrinking only moves the write position back; the first four bytes are kept.
    stream.Resize(4);
    EXPECT_EQ(stream.GetSize(), 4u);
    EXPECT_EQ(contentOf(stream, 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    // Growing to 12 past a capacity of 8 gives capacity 20, and all 12 bytes read as zero,
    // including the four kept a step earlier.
    stream.Resize(12);
    EXPECT_EQ(stream.GetSize(), 12u);
    EXPECT_EQ(stream.GetCapacity(), 20u);
    EXPECT_EQ(contentOf(stream, 12), std::vector<uint8_t>(12, 0));
    stream.Resize(0);
    EXPECT_EQ(stream.GetSize(), 0u);
}

TEST(RandomAccessStream, DetachReportsCapacity)
{
    CRandomAccessStream stream(100);
    fill(stream, 10);
    uint32_t length = 0;
    // Detach hands over the whole block, reporting its capacity (100) rather than the 10 written
    // bytes. The caller then owns it and releases it with std::free, and the stream is left with
    // no block.
    uint8_t* block = stream.Detach(length);
    EXPECT_EQ(length, 100u);
    EXPECT_EQ(block[9], 10);
    std::free(block);
    EXPECT_EQ(stream.GetData(), nullptr);
    EXPECT_EQ(stream.GetCapacity(), 0u);
    EXPECT_EQ(stream.GetSize(), 0u);
}

TEST(RandomAccessStream, ZeroFillAndPatchAt)
{
    CRandomAccessStream stream;
    stream.PutUInt32BE(0).PutUInt32BE(0x11111111);
    // Patches in place without moving the write position. The write must lie within the written
    // size: offset 4 ends at 8, while offset 5 would end at 9, past size 8, so that call changes
    // nothing.
    stream.PutUInt32BEAt(0x0A0B0C0D, 0);
    stream.PutUInt32BEAt(0x01020304, 4); // the last four written bytes
    stream.PutUInt32BEAt(0xFFFFFFFF, 5); // not all written: nothing
    EXPECT_EQ(contentOf(stream, 8), (std::vector<uint8_t>{0xA, 0xB, 0xC, 0xD, 1, 2, 3, 4}));
    EXPECT_EQ(stream.GetSize(), 8u);

    // Zeroes the written bytes but keeps the size at 8.
    stream.ZeroFill();
    EXPECT_EQ(contentOf(stream, 8), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(stream.GetSize(), 8u);
}

TEST(RandomAccessStream, AppendBufferTakesUnreadBytes)
{
    CBuffer<unsigned char> buffer(6);
    for (unsigned char i = 0; i < 6; ++i) {
        buffer.data[i] = i;
    }
    // AppendBuffer takes only the bytes from `offset` to the end: 6 − 2 = 4 bytes after the 0xEE,
    // giving 5 in total.
    buffer.offset = 2;
    CRandomAccessStream stream;
    stream.PutByte(0xEE).AppendBuffer(buffer);
    EXPECT_EQ(stream.GetSize(), 5u);
    EXPECT_EQ(contentOf(stream, 5), (std::vector<uint8_t>{0xEE, 2, 3, 4, 5}));
    // An empty buffer appends nothing.
    stream.AppendBuffer(CBuffer<unsigned char>());
    EXPECT_EQ(stream.GetSize(), 5u);
}

TEST(RandomAccessStream, SharedStreamStartsEmpty)
{
    // The factory's stream starts like a default-constructed one, with no block and capacity 0.
    auto stream = CreateRandomAccessStream();
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->GetCapacity(), 0u);
    EXPECT_EQ(stream->GetData(), nullptr);
}
