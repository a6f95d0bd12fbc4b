// The growable buffer: exact growth, moving unread bytes to the start, and the holders' uses.

#include "platform/Buffer.h"
#include "platform/DataSpan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Copies the half-open range [from, to) straight from the block, whatever size and offset say.
std::vector<unsigned char> bytesOf(const CBuffer<unsigned char>& buffer, uint64_t from, uint64_t to)
{
    return std::vector<unsigned char>(buffer.data + from, buffer.data + to);
}

// Bytes 0..9 in a block of 10 with the read offset at 4.
CBuffer<unsigned char> tenBytesReadToFour()
{
    CBuffer<unsigned char> buffer(10);
    for (unsigned char i = 0; i < 10; ++i) {
        buffer.data[i] = i;
    }
    buffer.offset = 4;
    return buffer;
}

} // namespace

// A size gives that many zeroed bytes with capacity equal to size; size 0, like the default,
// allocates no block.
TEST(Buffer, ConstructionWithSizeGivesZeroBytes)
{
    CBuffer<unsigned char> empty;
    EXPECT_EQ(empty.data, nullptr);
    EXPECT_EQ(empty.capacity, 0u);

    CBuffer<unsigned char> sized(5);
    ASSERT_NE(sized.data, nullptr);
    EXPECT_EQ(sized.capacity, 5u);
    EXPECT_EQ(sized.size, 5u);
    EXPECT_EQ(bytesOf(sized, 0, 5), std::vector<unsigned char>(5, 0));

    CBuffer<unsigned char> zero(0);
    EXPECT_EQ(zero.data, nullptr);
}

// SetSize(0) reports false when there is no block, but with a block it keeps the block and its
// capacity and sets only size to 0.
TEST(Buffer, SetSizeZeroOnNewBufferHasNoBlock)
{
    CBuffer<unsigned char> buffer;
    EXPECT_FALSE(buffer.SetSize(0));
    EXPECT_EQ(buffer.data, nullptr);

    CBuffer<unsigned char> withBlock(8);
    EXPECT_TRUE(withBlock.SetSize(0));
    EXPECT_NE(withBlock.data, nullptr);
    EXPECT_EQ(withBlock.capacity, 8u);
    EXPECT_EQ(withBlock.size, 0u);
}

// Shrinking from 10 to 6 with offset 4 moves the six unread bytes 4..9 to the front of the same
// block and resets the offset.
TEST(Buffer, ShrinkingMovesUnreadBytesToTheStart)
{
    auto buffer = tenBytesReadToFour();
    unsigned char* block = buffer.data;
    EXPECT_TRUE(buffer.SetSize(6));
    EXPECT_EQ(buffer.data, block);
    EXPECT_EQ(buffer.offset, 0u);
    EXPECT_EQ(buffer.size, 6u);
    EXPECT_EQ(bytesOf(buffer, 0, 6), (std::vector<unsigned char>{4, 5, 6, 7, 8, 9}));
}

// Growing through SetSize gives a fresh zeroed block, so the unread bytes are lost. Resize keeps
// bytes 4..9 at the front and zero-fills up to 20.
TEST(Buffer, SetSizeGrowthDropsContentsResizeKeepsUnread)
{
    auto dropped = tenBytesReadToFour();
    EXPECT_TRUE(dropped.SetSize(20));
    EXPECT_EQ(dropped.capacity, 20u);
    EXPECT_EQ(dropped.offset, 0u);
    EXPECT_EQ(bytesOf(dropped, 0, 20), std::vector<unsigned char>(20, 0));

    auto kept = tenBytesReadToFour();
    EXPECT_TRUE(kept.Resize(20));
    EXPECT_EQ(kept.capacity, 20u);
    EXPECT_EQ(kept.size, 20u);
    EXPECT_EQ(kept.offset, 0u);
    std::vector<unsigned char> expected{4, 5, 6, 7, 8, 9};
    expected.resize(20, 0);
    EXPECT_EQ(bytesOf(kept, 0, 20), expected);
}

// The six unread bytes move to the front first, so appending three leaves size 6 + 3 = 9 with
// offset 0.
TEST(Buffer, AppendGoesBehindTheUnreadBytes)
{
    auto buffer = tenBytesReadToFour();
    const unsigned char more[] = {0xA, 0xB, 0xC};
    AppendToBuffer(buffer, more, sizeof more);
    EXPECT_EQ(buffer.offset, 0u);
    EXPECT_EQ(buffer.size, 9u);
    EXPECT_EQ(bytesOf(buffer, 0, 9), (std::vector<unsigned char>{4, 5, 6, 7, 8, 9, 0xA, 0xB, 0xC}));
}

// Asking for 100 bytes when 6 are unread clamps the offset at the size.
TEST(Buffer, ConsumingMoreThanUnreadStopsAtTheSize)
{
    auto buffer = tenBytesReadToFour();
    ConsumeFromBuffer(buffer, 100);
    EXPECT_EQ(buffer.offset, buffer.size);
    EXPECT_EQ(UnreadSpan(buffer).length, 0u);
}

// The span starts at data + offset and has length size - offset, 10 - 4 = 6; a buffer without a
// block gives a null span.
TEST(Buffer, UnreadSpanCoversOffsetToSize)
{
    auto buffer = tenBytesReadToFour();
    const DataSpan span = UnreadSpan(buffer);
    EXPECT_EQ(span.data, buffer.data + 4);
    EXPECT_EQ(span.length, 6u);
    EXPECT_EQ(UnreadSpan(CBuffer<unsigned char>()).data, nullptr);
}

// Shrinking to 10 and growing back to 64 reuses the same block; only Free releases it and zeroes
// all three counters.
TEST(Buffer, CapacityNeverShrinksAndFreeReleases)
{
    CBuffer<unsigned char> buffer;
    buffer.SetSize(64);
    unsigned char* block = buffer.data;
    buffer.SetSize(10);
    buffer.Resize(64);
    EXPECT_EQ(buffer.data, block);
    EXPECT_EQ(buffer.capacity, 64u);
    buffer.Free();
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(buffer.capacity, 0u);
    EXPECT_EQ(buffer.size, 0u);
}

// Move construction leaves the source without a block; move assignment replaces the target's own
// 2-byte block with the moved 4-byte one.
TEST(Buffer, MoveTransfersTheBlock)
{
    CBuffer<unsigned char> source(4);
    unsigned char* block = source.data;
    CBuffer<unsigned char> target(std::move(source));
    EXPECT_EQ(target.data, block);
    EXPECT_EQ(source.data, nullptr);
    CBuffer<unsigned char> other(2);
    other = std::move(target);
    EXPECT_EQ(other.data, block);
    EXPECT_EQ(other.capacity, 4u);
}

// 2^62 bytes must fail to allocate. A failed Resize throws the text and leaves the old block and
// its bytes in place. A failed SetSize has already let go of the old block, so the buffer ends
// empty.
TEST(Buffer, AllocationFailureThrowsOutOfMemoryAndKeepsResizeContents)
{
    auto buffer = tenBytesReadToFour();
    const uint64_t huge = uint64_t{1} << 62;
    try {
        buffer.Resize(huge);
        FAIL() << "no exception";
    } catch (const char* text) {
        EXPECT_STREQ(text, "Out of Memory");
    }
    EXPECT_EQ(buffer.capacity, 10u);
    EXPECT_EQ(buffer.data[4], 4);

    try {
        buffer.SetSize(huge);
        FAIL() << "no exception";
    } catch (const char* text) {
        EXPECT_STREQ(text, "Out of Memory");
    }
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(buffer.capacity, 0u);
    EXPECT_EQ(buffer.size, 0u);
}
