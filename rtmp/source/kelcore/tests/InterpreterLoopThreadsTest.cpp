// Control answers queued from an I/O loop's thread, where nothing may wait for the writer.

#include "CapturingLogger.h"
#include "InterpreterTesting.h"
#include "TestWaits.h"
#include "posix/IoLoopPool.h"

#include <gtest/gtest.h>

#include <atomic>

using NsTest::bytesOf;
using NsTest::makeMessage;

TEST(RtmpInterpreterOnALoop, AnswersQueuePastTheBoundUpToTheirCapWithoutWaiting)
{
    NsTest::ScopedLogger logger(NsCommon::LogError);
    NsTest::InterpreterUnderTest side;
    // Nothing takes the answers: a writer that never makes progress. Waiting for room would
    // hold the loop for a second and keep only the first 256.
    std::atomic<bool> done{false};
    IoLoopPool::instance().next().post([&] {
        for (int i = 0; i < 5000; ++i) {
            side.push(makeMessage(UserControl, bytesOf({0, 6, 0, 0, i >> 8 & 0xFF, i & 0xFF})));
        }
        done = true;
    });
    ASSERT_TRUE(NsTest::eventually([&] { return done.load(); }));
    EXPECT_EQ(side.scheduler->getPendingCount(0), 4096u);
    EXPECT_EQ(logger->countContaining("the peer is not reading"), 1u);
}
