/*
 * Exercises root byte buffers: creation, indexed access across chunks, consuming, reading and
 * writing, filling, detaching, comparing, copying, appending and whole-buffer views. Buffers are
 * built chunk by chunk with bufferOf and checked through contentOf. exceptionCode runs an action
 * and yields the code of the Exception it throws. ScopedLogger counts the assertion reports that
 * accompany the failing calls.
 */
#include "ByteBufferTesting.h"
#include "CapturingLogger.h"

#include "rtmp/Exception.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

using NsTest::bufferOf;
using NsTest::contentOf;

namespace {

// Returns -1 when the action does not throw, so a check against 0 proves that an Exception with
// code 0 was raised. Exceptions of other types pass through.
int exceptionCode(const std::function<void()>& action)
{
    try {
        action();
    } catch (Exception& e) {
        return e.getCode();
    }
    return -1;
}

} // namespace

TEST(ByteBuffer, CreateTakesOverOrAllocates)
{
    auto empty = IByteBuffer::Create(0, NsTest::mallocCopy("abc")); // freed, not leaked
    EXPECT_EQ(empty->getSize(), 0u);
    EXPECT_EQ(empty->getChunkCount(), 0u);
    EXPECT_TRUE(empty->isRoot());

    // Without a block, Create allocates one chunk of the requested size.
    auto fresh = IByteBuffer::Create(10, nullptr);
    EXPECT_EQ(fresh->getSize(), 10u);
    EXPECT_EQ(fresh->getChunkCount(), 1u);

    char* block = NsTest::mallocCopy("hello");
    auto adopted = IByteBuffer::Create(5, block);
    // The adopted block is used in place, not copied.
    EXPECT_EQ(adopted->at(0), block);
    EXPECT_EQ(contentOf(adopted), "hello");
}

TEST(ByteBuffer, AtAndChunksAcrossLayout)
{
    auto buffer = bufferOf({"abc", "", "defgh"});
    EXPECT_EQ(buffer->getSize(), 8u);
    EXPECT_EQ(buffer->getChunkCount(), 3u); // empty chunks count
    // Index 3 skips the 3 bytes of "abc" and the empty chunk, landing on 'd'. Index 8 equals the
    // size and throws.
    EXPECT_EQ(*buffer->at(3), 'd');
    EXPECT_EQ(*buffer->at(7), 'h');
    EXPECT_EQ(exceptionCode([&] { buffer->at(8); }), 0);

    char* data = nullptr;
    unsigned length = 0;
    EXPECT_EQ(buffer->getChunk(2, data, length), 5u);
    EXPECT_EQ(std::string(data, length), "defgh");

    NsTest::ScopedLogger logger(NsCommon::LogAssert);
    data = nullptr;
    // Chunk index 3 is past the last chunk: the call reports one assertion, throws, and leaves
    // data untouched.
    EXPECT_EQ(exceptionCode([&] { buffer->getChunk(3, data, length); }), 0);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(logger->count(), 1u);
}

struct ConsumeCase {
    unsigned count;
    unsigned sizeAfter;
    unsigned chunksAfter;
    std::string bytesAfter;
};

class ByteBufferConsume : public testing::TestWithParam<ConsumeCase> {};

TEST_P(ByteBufferConsume, DropsWholeChunksThenMovesTheReadOffset)
{
    const auto& c = GetParam();
    auto buffer = bufferOf({"abc", "defgh"});
    buffer->consume(c.count);
    EXPECT_EQ(buffer->getSize(), c.sizeAfter);
    EXPECT_EQ(buffer->getChunkCount(), c.chunksAfter);
    EXPECT_EQ(contentOf(buffer), c.bytesAfter);
}

// The chunks hold 3 and 5 bytes. Consuming 2 keeps both chunks and moves the start; 3 drops
// exactly the first chunk; 4 drops it and moves 1 into the second. Counts of 8 or more leave no
// chunks.
INSTANTIATE_TEST_SUITE_P(Layouts, ByteBufferConsume,
                         testing::Values(ConsumeCase{0, 8, 2, "abcdefgh"}, ConsumeCase{2, 6, 2, "cdefgh"},
                                         ConsumeCase{3, 5, 1, "defgh"}, ConsumeCase{4, 4, 1, "efgh"},
                                         ConsumeCase{8, 0, 0, ""}, ConsumeCase{20, 0, 0, ""}));

TEST(ByteBuffer, ReadWriteAcrossChunksAndPartialFailures)
{
    auto buffer = bufferOf({"abc", "defgh"});
    char out[4] = {};
    buffer->consume(1);
    // readAt's offset counts from the unconsumed start. After 'a' is consumed, offset 1 is 'c',
    // and the 4 bytes cross the chunk boundary.
    NsTest::internalOf(buffer)->readAt(1, out, 4);
    EXPECT_EQ(std::string(out, 4), "cdef");

    auto target = bufferOf({"12", "345"});
    NsTest::ScopedLogger logger(NsCommon::LogAssert);
    // A write longer than the buffer writes what fits, then throws.
    EXPECT_EQ(exceptionCode([&] { target->write("ABCDEF", 6); }), 0);
    EXPECT_EQ(contentOf(target), "ABCDE");
    EXPECT_EQ(logger->count(), 1u);

    // Only 1 byte exists at offset 4 of the 5, and it is copied into out before the throw.
    EXPECT_EQ(exceptionCode([&] { NsTest::internalOf(target)->readAt(4, out, 2); }), 0);
    EXPECT_EQ(out[0], 'E');
}

TEST(ByteBuffer, FillSetsWhatExistsThenThrows)
{
    auto empty = IByteBuffer::Create(0, nullptr);
    EXPECT_EQ(exceptionCode([&] { empty->fill(0, 3); }), 0);

    auto buffer = bufferOf({"ab", "cd"});
    buffer->consume(1);
    // After one byte is consumed, three remain, "bcd". A fill of 5 sets those three and then
    // throws; a fill of 2 sets only the first two.
    EXPECT_EQ(exceptionCode([&] { buffer->fill('x', 5); }), 0);
    EXPECT_EQ(contentOf(buffer), "xxx");
    buffer->fill('y', 2);
    EXPECT_EQ(contentOf(buffer), "yyx");
}

TEST(ByteBuffer, DetachHandsOverTheBlockOrACopy)
{
    auto whole = IByteBuffer::Create(4, NsTest::mallocCopy("wxyz"));
    const char* original = whole->at(0);
    char* block = whole->detach();
    EXPECT_EQ(block, original); // one unconsumed chunk: no copy
    EXPECT_EQ(std::string(block, 4), "wxyz");
    EXPECT_EQ(whole->getSize(), 0u);
    // After the hand-over the size is 0, but the emptied chunk is still counted.
    EXPECT_EQ(whole->getChunkCount(), 1u);
    std::free(block);

    auto consumed = bufferOf({"abcdef"});
    consumed->consume(2);
    // Once the read offset has moved, detach returns a copy of the remaining bytes. The caller
    // frees every returned block with free.
    block = consumed->detach();
    EXPECT_EQ(std::string(block, 4), "cdef");
    EXPECT_EQ(consumed->getSize(), 0u);
    std::free(block);

    auto several = bufferOf({"ab", "", "cde"});
    several->consume(1);
    block = several->detach();
    EXPECT_EQ(std::string(block, 4), "bcde");
    // Copying from several chunks leaves all three chunks counted, with size 0.
    EXPECT_EQ(several->getChunkCount(), 3u);
    EXPECT_EQ(several->getSize(), 0u);
    std::free(block);

    // An empty buffer has nothing to hand over and returns null.
    EXPECT_EQ(IByteBuffer::Create(0, nullptr)->detach(), nullptr);
}

TEST(ByteBuffer, EqualsIgnoresChunkBoundaries)
{
    // Only the byte sequence matters, not chunk splits, empty chunks, or whether a side is a view.
    // A shorter buffer, or null, compares unequal.
    EXPECT_TRUE(bufferOf({"abc"})->equals(bufferOf({"a", "bc"})));
    EXPECT_TRUE(bufferOf({})->equals(bufferOf({"", ""})));
    EXPECT_FALSE(bufferOf({"abc"})->equals(bufferOf({"ab", "d"})));
    EXPECT_FALSE(bufferOf({"abc"})->equals(bufferOf({"ab"})));
    EXPECT_FALSE(bufferOf({"abc"})->equals(nullptr));

    auto root = bufferOf({"xxabcyy"});
    EXPECT_TRUE(bufferOf({"ab", "c"})->equals(root->view(2, 3)));
}

TEST(ByteBuffer, CopyAtChecksBothSizes)
{
    NsTest::ScopedLogger logger(NsCommon::LogAssert);
    auto target = bufferOf({"....", "...."});
    // The source holds 3 bytes but 4 are asked for, so nothing is copied and one assertion is
    // reported.
    NsTest::internalOf(target)->copyAt(0, bufferOf({"abc"}), 4); // source too short: nothing, no throw
    EXPECT_EQ(contentOf(target), "........");
    EXPECT_EQ(logger->count(), 1u);

    // Offset 2 with 5 bytes fills positions 2 to 6 of the 8, drawing from three source chunks.
    NsTest::internalOf(target)->copyAt(2, bufferOf({"ab", "cd", "e"}), 5);
    EXPECT_EQ(contentOf(target), "..abcde.");

    // A view as source: its chunks are not cut at its end, yet only its bytes are taken.
    auto source = bufferOf({"0123", "4567"});
    // view(3, 3) covers "345"; copy writes them at the start of target and keeps the rest from the
    // previous copy.
    target->copy(source->view(3, 3), 3);
    EXPECT_EQ(contentOf(target), "345bcde.");
}

TEST(ByteBuffer, AppendMovesChunksAndRefusesSelfAndViews)
{
    auto first = bufferOf({"ab"});
    auto second = bufferOf({"cd", "e"});
    // Append moves the chunks, not the bytes: first gains both of second's chunks, and second ends
    // with none.
    first->append(second);
    EXPECT_EQ(contentOf(first), "abcde");
    EXPECT_EQ(first->getChunkCount(), 3u);
    EXPECT_EQ(second->getSize(), 0u);
    EXPECT_EQ(second->getChunkCount(), 0u);

    NsTest::ScopedLogger logger(NsCommon::LogAssert);
    // Appending the buffer to itself, a view of itself, or null is each refused with one
    // assertion, three in all, and none of them changes the content.
    first->append(first);
    first->append(first->view(1, 2));
    first->append(nullptr);
    EXPECT_EQ(contentOf(first), "abcde");
    EXPECT_EQ(logger->count(), 3u);
}

TEST(ByteBuffer, ViewOfWholeBuffer)
{
    auto buffer = bufferOf({"abc", "de"});
    // kWholeBuffer as the length spans from the offset to the end; the result is still a view, not
    // a root.
    auto view = buffer->view(0, kWholeBuffer);
    EXPECT_FALSE(view->isRoot());
    EXPECT_EQ(contentOf(view), "abcde");
}
