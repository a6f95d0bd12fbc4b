#include "ByteBufferTesting.h"
#include "CapturingLogger.h"

#include "rtmp/Exception.h"

#include <gtest/gtest.h>

#include <cstdlib>

using NsTest::bufferOf;
using NsTest::contentOf;

TEST(ByteBufferView, WindowsAndReRooting)
{
    auto root = bufferOf({"0123456789"});
    auto tail = root->view(2, kWholeBuffer);
    EXPECT_EQ(tail->getSize(), 8u);
    EXPECT_EQ(*tail->at(0), '2');

    auto outer = root->view(2, 8);
    auto inner = outer->view(3, 4);
    EXPECT_EQ(contentOf(inner), "5678");
    // The inner view holds the root, not the outer view.
    std::weak_ptr<IByteBuffer> outerAlive = outer;
    outer.reset();
    EXPECT_TRUE(outerAlive.expired());
    EXPECT_EQ(contentOf(inner), "5678");
}

TEST(ByteBufferView, KeepsItsRootAlive)
{
    auto root = bufferOf({"abc"});
    std::weak_ptr<IByteBuffer> rootAlive = root;
    auto view = root->view(1, 2);
    root.reset();
    EXPECT_FALSE(rootAlive.expired());
    EXPECT_EQ(contentOf(view), "bc");
}

TEST(ByteBufferView, ChunksStartInsideTheRootAndAreNotCut)
{
    auto root = bufferOf({"abcd", "efghij"});
    auto view = root->view(6, 2);
    EXPECT_EQ(view->getChunkCount(), 1u);
    char* data = nullptr;
    unsigned length = 0;
    view->getChunk(0, data, length);
    EXPECT_EQ(std::string(data, length), "ghij");

    auto spanning = root->view(2, 5);
    EXPECT_EQ(spanning->getChunkCount(), 2u);
    spanning->getChunk(0, data, length);
    EXPECT_EQ(std::string(data, length), "cd");
    spanning->getChunk(1, data, length);
    EXPECT_EQ(std::string(data, length), "efghij");
}

TEST(ByteBufferView, OperationsThatWouldChangeTheRootOnlyReport)
{
    NsTest::ScopedLogger logger(NsCommon::LogAssert);
    auto root = bufferOf({"abcdef"});
    auto view = root->view(1, 4);

    view->consume(2);
    view->append(bufferOf({"x"}));
    char* block = NsTest::mallocCopy("y");
    view->appendChunk(block, 1);
    std::free(block); // a view does not take the block over
    EXPECT_FALSE(view->equals(view));
    view->write("12345", 5); // longer than the view: nothing written

    EXPECT_EQ(contentOf(view), "bcde");
    EXPECT_EQ(contentOf(root), "abcdef");
    EXPECT_EQ(logger->count(), 5u);

    view->write("1234", 4);
    EXPECT_EQ(contentOf(root), "a1234f");
    view->fill('z', 2);
    EXPECT_EQ(contentOf(root), "azz34f");
}

TEST(ByteBufferView, DetachCopiesAndLeavesTheRoot)
{
    auto root = bufferOf({"ab", "cdef"});
    auto view = root->view(1, 3);
    char* block = view->detach();
    EXPECT_EQ(std::string(block, 3), "bcd");
    std::free(block);
    EXPECT_EQ(root->getSize(), 6u);
    EXPECT_EQ(view->getSize(), 3u);
}

TEST(ByteBufferView, BoundsAreReportedAndNeverWrap)
{
    NsTest::ScopedLogger logger(NsCommon::LogAssert);
    auto root = bufferOf({"abcd"});

    // An offset past the end with "to the end" gives an empty view, not a 4 GiB one.
    auto beyond = root->view(6, kWholeBuffer);
    EXPECT_EQ(beyond->getSize(), 0u);
    EXPECT_GE(logger->count(), 1u);

    // A window past the root's end is made; reading past the root then throws.
    logger->clear();
    auto tooLong = root->view(2, 5);
    EXPECT_EQ(logger->count(), 1u);
    char out[5];
    EXPECT_THROW(tooLong->read(out, 5), Exception);

    // Offsets near 2^32 do not wrap into the root's bytes.
    auto far = root->view(3, 1);
    EXPECT_THROW(far->at(0xFFFFFFFEu), Exception);
    auto nested = far->view(0xFFFFFFFEu, 1);
    EXPECT_EQ(nested->getSize(), 0u);
    EXPECT_THROW(nested->read(out, 1), Exception);
}

TEST(ByteBufferView, ReadsInsideTheRootBeyondTheWindow)
{
    NsTest::ScopedLogger logger(NsCommon::LogAssert);
    auto root = bufferOf({"abcdef"});
    auto view = root->view(1, 2);
    EXPECT_EQ(*view->at(3), 'e'); // reported, then served from the root
    EXPECT_EQ(logger->count(), 1u);
}
