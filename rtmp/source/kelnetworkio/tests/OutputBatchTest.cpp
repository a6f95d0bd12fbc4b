// How a writer pass cuts the fetched chunks into system calls.

#include "ByteBufferTesting.h"
#include "posix/CoalescingBatch.h"
#include "posix/GatheringBatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using NsTest::bufferOf;

namespace {

// One call of the gathering send: its total bytes and how many iovec segments it had. The
// defaulted == lets whole vectors of sends be compared.
struct Send {
    size_t bytes;
    size_t segments;
    bool operator==(const Send&) const = default;
};

// Lets gtest print mismatched sends readably.
std::ostream& operator<<(std::ostream& out, const Send& send)
{
    return out << "{" << send.bytes << " bytes, " << send.segments << " segments}";
}

// Buffers made of chunks of the given sizes, one vector per fetched buffer.
std::vector<std::shared_ptr<IByteBuffer>> buffersOf(const std::vector<std::vector<size_t>>& layout)
{
    std::vector<std::shared_ptr<IByteBuffer>> buffers;
    // The fill letter moves on with each chunk, cycling a to z, so neighbouring chunks differ and
    // a reorder shows in the wire comparison.
    char fill = 'a';
    for (const auto& chunks : layout) {
        auto buffer = IByteBuffer::Create(0, nullptr);
        for (size_t size : chunks) {
            const std::string piece(size, fill);
            fill = fill == 'z' ? 'a' : static_cast<char>(fill + 1);
            buffer->appendChunk(NsTest::mallocCopy(piece), static_cast<unsigned>(size));
        }
        buffers.push_back(buffer);
    }
    return buffers;
}

std::string concatenated(const std::vector<std::shared_ptr<IByteBuffer>>& buffers)
{
    std::string all;
    for (const auto& buffer : buffers) {
        all += NsTest::contentOf(buffer);
    }
    return all;
}

// Hands every buffer to `batch` and flushes it.
void feed(IOutputBatch& batch, const std::vector<std::shared_ptr<IByteBuffer>>& buffers)
{
    // An ASSERT in this void helper leaves only feed. The test then goes on comparing what was
    // sent so far.
    for (const auto& buffer : buffers) {
        ASSERT_TRUE(batch.add(buffer));
    }
    ASSERT_TRUE(batch.flush());
}

struct BatchCase {
    const char* name;
    unsigned limit;
    std::vector<std::vector<size_t>> buffers;
    std::vector<Send> gathered; // what the gathering batch sends
    std::vector<size_t> coalesced; // the writes of the coalescing batch
};

// For example, in "three chunks of 6000" under 16384, adding the third chunk would make 18000, so
// the first send holds 12000 bytes in 2 segments. In "many small chunks" the byte limit is never
// reached, yet gathering cuts sends at 1024 segments (10240 bytes), then 976. Coalescing writes
// all 20000 at once.
const std::vector<BatchCase> kCases = {
    {"three chunks of 6000", 16384, {{6000}, {6000}, {6000}}, {{12000, 2}, {6000, 1}}, {12000, 6000}},
    {"one chunk larger than the output size", 16384, {{20000}, {100}}, {{20000, 1}, {100, 1}}, {20000, 100}},
    {"a large chunk between small ones", 16384, {{100, 20000, 100}}, {{100, 1}, {20000, 1}, {100, 1}}, {100, 20000, 100}},
    {"empty chunks are skipped", 16384, {{0, 10, 0}, {0}, {20, 0}}, {{30, 2}}, {30}},
    {"chunks that fill the limit exactly", 100, {{50, 50, 50}}, {{100, 2}, {50, 1}}, {100, 50}},
    {"many small chunks", 262144, {std::vector<size_t>(2000, 10)}, {{10240, 1024}, {9760, 976}}, {20000}},
};

class OutputBatchTest : public testing::TestWithParam<BatchCase> {};

} // namespace

TEST_P(OutputBatchTest, GatheringSendsInPlaceWithinTheLimit)
{
    const auto& c = GetParam();
    std::vector<Send> sends;
    std::string wire;
    GatheringBatch batch(c.limit, [&](const iovec* segments, size_t count) {
        size_t bytes = 0;
        for (size_t i = 0; i < count; ++i) {
            bytes += segments[i].iov_len;
            wire.append(static_cast<const char*>(segments[i].iov_base), segments[i].iov_len);
        }
        sends.push_back({bytes, count});
        return true;
    });
    const auto buffers = buffersOf(c.buffers);
    feed(batch, buffers);
    EXPECT_EQ(sends, c.gathered);
    EXPECT_EQ(wire, concatenated(buffers));
}

TEST_P(OutputBatchTest, CoalescingWritesWholeBlocksAndLargeChunksFromTheirStorage)
{
    const auto& c = GetParam();
    std::vector<size_t> writes;
    std::string wire;
    CoalescingBatch batch(c.limit, [&](const char* data, size_t length) {
        writes.push_back(length);
        wire.append(data, length);
        return true;
    });
    const auto buffers = buffersOf(c.buffers);
    feed(batch, buffers);
    EXPECT_EQ(writes, c.coalesced);
    EXPECT_EQ(wire, concatenated(buffers));
}

INSTANTIATE_TEST_SUITE_P(Layouts, OutputBatchTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<BatchCase>& info) {
                             // Parameter names may hold only letters, digits and underscores, so
                             // every other character becomes '_'.
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

// With a limit of 100, the two 80-byte chunks need two sends. The first send fails, add reports
// false, and the second chunk is dropped rather than kept for flush, which leaves calls at 1.
TEST(OutputBatch, AFailedSendStopsThePassAndDropsWhatWasGathered)
{
    int calls = 0;
    GatheringBatch gathering(100, [&](const iovec*, size_t) { return ++calls > 1; });
    EXPECT_FALSE(gathering.add(bufferOf({std::string(80, 'a'), std::string(80, 'b')})));
    EXPECT_TRUE(gathering.flush()); // nothing left to send
    EXPECT_EQ(calls, 1);

    // A writer that always fails makes both adds fail, including a single chunk larger than the
    // limit.
    CoalescingBatch coalescing(100, [&](const char*, size_t) { return false; });
    EXPECT_FALSE(coalescing.add(bufferOf({std::string(80, 'a'), std::string(80, 'b')})));
    EXPECT_FALSE(coalescing.add(bufferOf({std::string(200, 'c')})));
}

// Under the new 8192 limit, 6000 + 6000 = 12000 no longer fits in one write, so there are two
// writes of 6000. Under 16384 there would have been one write of 12000.
TEST(OutputBatch, ANewLimitAppliesToTheNextBytes)
{
    std::vector<size_t> writes;
    CoalescingBatch batch(16384, [&](const char*, size_t length) {
        writes.push_back(length);
        return true;
    });
    batch.setLimit(8192);
    ASSERT_TRUE(batch.add(bufferOf({std::string(6000, 'a'), std::string(6000, 'b')})));
    ASSERT_TRUE(batch.flush());
    EXPECT_EQ(writes, (std::vector<size_t>{6000, 6000}));
}
