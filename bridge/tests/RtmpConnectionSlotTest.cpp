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
    EXPECT_TRUE(slot.connectReturned(first));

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
    EXPECT_EQ(slot.release(), nullptr);
    EXPECT_FALSE(slot.isCurrent(second));
    EXPECT_FALSE(slot.install(second, connection, nullptr));
    EXPECT_EQ(slot.connectionOf(second), nullptr);
    EXPECT_EQ(slot.url(), "rtmp://b/live");
}

TEST(RtmpConnectionSlot, AConnectionWhoseConnectIsUnderWayIsLeftToItsConnectThread)
{
    RtmpConnectionSlot slot;
    std::shared_ptr<INetConnection> previous;
    auto connection = createNetConnection(std::weak_ptr<INetConnectionSink>(), kAmfEncoding0);
    for (const bool byClose : {true, false}) {
        SCOPED_TRACE(byClose);
        const uint64_t generation = slot.beginConnect(previous);
        ASSERT_TRUE(slot.install(generation, connection, nullptr));
        // Superseded while connecting: nobody else is handed the connection to close ...
        if (byClose) {
            EXPECT_EQ(slot.release(), nullptr);
        } else {
            slot.beginConnect(previous);
            EXPECT_EQ(previous, nullptr);
        }
        // ... the connect thread learns it must close it itself.
        EXPECT_FALSE(slot.connectReturned(generation));
        EXPECT_EQ(slot.connection(), nullptr);
    }
}
