#include "bridge/RtmpConnectionSlot.h"

#include <gtest/gtest.h>

using namespace NsBridge;

TEST(RtmpConnectionSlot, ALaterConnectOrACloseSupersedesTheConnect)
{
    RtmpConnectionSlot slot;
    std::shared_ptr<INetConnection> previous;
    const uint64_t first = slot.beginConnect(previous);
    EXPECT_FALSE(previous);
    EXPECT_EQ(slot.url(), "");
    slot.acceptUrl(first, "rtmp://a/live?t=1");
    EXPECT_EQ(slot.url(), "rtmp://a/live?t=1");
    auto connection = createNetConnection(std::weak_ptr<INetConnectionSink>(), kAmfEncoding0);
    ASSERT_TRUE(slot.install(first, connection, nullptr));
    EXPECT_EQ(slot.connectionOf(first), connection);
    EXPECT_TRUE(slot.connectReturned(first, connection));

    // A second connect hands the first connection back and makes the first generation stale.
    const uint64_t second = slot.beginConnect(previous);
    EXPECT_EQ(previous, connection);
    EXPECT_EQ(slot.url(), "");
    slot.acceptUrl(second, "rtmp://b/live");
    slot.acceptUrl(first, "rtmp://a/late");
    EXPECT_FALSE(slot.isCurrent(first));
    EXPECT_FALSE(slot.install(first, connection, nullptr));
    EXPECT_EQ(slot.connection(), nullptr);
    EXPECT_TRUE(slot.isCurrent(second));

    // A close before the second connection is made: its install fails, nothing is left.
    EXPECT_TRUE(slot.release().empty());
    EXPECT_FALSE(slot.isCurrent(second));
    EXPECT_FALSE(slot.install(second, connection, nullptr));
    EXPECT_EQ(slot.connectionOf(second), nullptr);
    EXPECT_EQ(slot.url(), "rtmp://b/live");
}

TEST(RtmpConnectionSlot, AConnectWhoseCallIsUnderWayIsClosedByACloseNotByALaterConnect)
{
    RtmpConnectionSlot slot;
    std::shared_ptr<INetConnection> previous;
    const auto make = [] { return createNetConnection(std::weak_ptr<INetConnectionSink>(), kAmfEncoding0); };
    // Two connects in a row, each still in its connect call: the later one leaves the first to
    // its connect thread ...
    const auto first = make();
    const uint64_t firstGeneration = slot.beginConnect(previous);
    ASSERT_TRUE(slot.install(firstGeneration, first, nullptr));
    const auto second = make();
    const uint64_t secondGeneration = slot.beginConnect(previous);
    EXPECT_EQ(previous, nullptr);
    ASSERT_TRUE(slot.install(secondGeneration, second, nullptr));
    // ... and a close takes both, to cut their connects short.
    EXPECT_EQ(slot.release(), (std::vector<std::shared_ptr<INetConnection>>{first, second}));
    EXPECT_TRUE(slot.release().empty());
    // Each connect thread learns, once its call has returned, that it must close what it made.
    EXPECT_FALSE(slot.connectReturned(firstGeneration, first));
    EXPECT_FALSE(slot.connectReturned(secondGeneration, second));
    EXPECT_EQ(slot.connection(), nullptr);

    // A replaced connect whose call has returned is its own thread's business: a close hands out
    // only the connection in the slot.
    const uint64_t thirdGeneration = slot.beginConnect(previous);
    ASSERT_TRUE(slot.install(thirdGeneration, first, nullptr));
    const uint64_t fourthGeneration = slot.beginConnect(previous);
    ASSERT_TRUE(slot.install(fourthGeneration, second, nullptr));
    EXPECT_FALSE(slot.connectReturned(thirdGeneration, first));
    EXPECT_EQ(slot.release(), (std::vector<std::shared_ptr<INetConnection>>{second}));
}
