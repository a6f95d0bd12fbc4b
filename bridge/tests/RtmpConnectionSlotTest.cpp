#include "bridge/RtmpConnectionSlot.h"

#include <gtest/gtest.h>

using namespace NsBridge;

TEST(RtmpConnectionSlot, ALaterConnectOrACloseSupersedesTheConnect)
{
    RtmpConnectionSlot slot;
    std::shared_ptr<INetConnection> previous;
    const uint64_t first = slot.beginConnect("rtmp://a/live?t=1", previous);
    EXPECT_FALSE(previous);
    EXPECT_EQ(slot.url(), "rtmp://a/live?t=1");
    auto connection = createNetConnection(std::weak_ptr<INetConnectionSink>(), kAmfEncoding0);
    ASSERT_TRUE(slot.install(first, connection, nullptr));
    EXPECT_EQ(slot.connectionOf(first), connection);

    // A second connect hands the first connection back and makes the first generation stale.
    const uint64_t second = slot.beginConnect("rtmp://b/live", previous);
    EXPECT_EQ(previous, connection);
    EXPECT_FALSE(slot.isCurrent(first));
    EXPECT_FALSE(slot.install(first, connection, nullptr));
    EXPECT_EQ(slot.connection(), nullptr);
    EXPECT_TRUE(slot.isCurrent(second));

    // A close before the second connection is made: its install fails, nothing is left.
    EXPECT_EQ(slot.release(), nullptr);
    EXPECT_FALSE(slot.isCurrent(second));
    EXPECT_FALSE(slot.install(second, connection, nullptr));
    EXPECT_EQ(slot.connectionOf(second), nullptr);
    EXPECT_EQ(slot.url(), "rtmp://b/live");
}
