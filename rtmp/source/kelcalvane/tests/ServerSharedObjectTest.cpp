// A server shared object with recording channels as its clients: the answers to Use, changes,
// removals and messages, and who hears of them.

#include "CapturingLogger.h"
#include "SharedObjectTesting.h"

#include <gtest/gtest.h>

using namespace NsTest;

namespace {

const std::string x = encode(std::string("x"));
const std::string y = encode(std::string("y"));

struct ServerSharedObjectTest : ::testing::Test {
    bool registered = registeredProtocols();
    std::shared_ptr<ISharedObjectHost> host = createSharedObjectHost("");
    std::shared_ptr<FakeChannel> alice = std::make_shared<FakeChannel>();
    std::shared_ptr<FakeChannel> bob = std::make_shared<FakeChannel>();

    std::shared_ptr<IServerSideSharedObject> make(const std::string& name, bool persistent)
    {
        return NsCommon::queryAs<IServerSideSharedObject>(host->createSharedObject(name, persistent, {}, true),
                                                          IID_IServerSideSharedObject);
    }
    static void from(const std::shared_ptr<IServerSideSharedObject>& object, const std::shared_ptr<FakeChannel>& client,
                     int version, std::vector<ContainerCommand::TEvent> events)
    {
        object->processSlotEvents(container("room", version, 0, std::move(events)), client);
    }
    static std::vector<std::string> heard(const std::shared_ptr<FakeChannel>& client)
    {
        return describeAll(client->sent());
    }
};

} // namespace

TEST_F(ServerSharedObjectTest, UseIsAnsweredWithTheWholeState)
{
    auto transient = make("room", false);
    from(transient, alice, 0, {event(kSharedObjectEvent_Use)});
    EXPECT_EQ(heard(alice), std::vector<std::string>{"room v0 f0: UseSuccess; Clear"});
    auto persistent = make("room", true);
    persistent->processSlotEvents(container("room", 0, 2, {event(kSharedObjectEvent_Use)}), alice);
    EXPECT_EQ(describe(alice->lastSent()), "room v0 f2: UseSuccess");

    ASSERT_TRUE(transient->setProperty("b", input(y)));
    ASSERT_TRUE(transient->setProperty("a", input(x)));
    EXPECT_FALSE(transient->setProperty("a", input(y)));
    EXPECT_FALSE(transient->setProperty("c", nullptr));
    from(transient, bob, 0, {event(kSharedObjectEvent_Use)});
    EXPECT_EQ(heard(bob), std::vector<std::string>{"room v0 f0: UseSuccess; Change a=" + toHex(x) + "; Change b=" +
                                                   toHex(y)});
    // setProperty reached the subscriber that was there.
    const auto alices = heard(alice);
    ASSERT_EQ(alices.size(), 4u);
    EXPECT_EQ(alices[2], "room v0 f0: Change b=" + toHex(y));
    EXPECT_EQ(contentOf(transient->getProperty("a")), x);
}

TEST_F(ServerSharedObjectTest, RequestsChangeTheObjectAndReachTheOthers)
{
    auto object = make("room", false);
    from(object, alice, 0, {event(kSharedObjectEvent_Use)});
    from(object, bob, 0, {event(kSharedObjectEvent_Use)});

    // The first change of a fresh object is taken whatever its version.
    from(object, alice, 7, {event(kSharedObjectEvent_RequestChange, "a", x)});
    EXPECT_EQ(describe(alice->lastSent()), "room v1 f0: Success a");
    EXPECT_EQ(describe(bob->lastSent()), "room v1 f0: Change a=" + toHex(x));

    // Stale: dropped together with the rest of its message.
    const size_t alicesBefore = alice->sent().size();
    from(object, alice, 0, {event(kSharedObjectEvent_RequestChange, "a", y), event(kSharedObjectEvent_SendMsg, "m", "")});
    EXPECT_EQ(alice->sent().size(), alicesBefore);
    EXPECT_EQ(contentOf(object->getProperty("a")), x);

    // The same value again is stored, answered and passed on.
    from(object, bob, 1, {event(kSharedObjectEvent_RequestChange, "a", x)});
    EXPECT_EQ(describe(bob->lastSent()), "room v1 f0: Success a");
    EXPECT_EQ(describe(alice->lastSent()), "room v1 f0: Change a=" + toHex(x));

    // Messages go to everyone, the sender too; removals reach everyone, without a Success.
    from(object, bob, 1, {event(kSharedObjectEvent_SendMsg, "hi", encode(1.0))});
    EXPECT_EQ(describe(bob->lastSent()), "room v1 f0: SendMsg hi=" + toHex(encode(1.0)));
    EXPECT_EQ(describe(alice->lastSent()), "room v1 f0: SendMsg hi=" + toHex(encode(1.0)));
    from(object, bob, 1, {event(kSharedObjectEvent_RequestRemove, "a", "")});
    EXPECT_EQ(describe(bob->lastSent()), "room v1 f0: Remove a=-");
    EXPECT_EQ(describe(alice->lastSent()), "room v1 f0: Remove a=-");
    EXPECT_EQ(object->getProperty("a"), nullptr);

    // A removal of a missing property does nothing; a change without a value is a removal.
    const size_t bobsBefore = bob->sent().size();
    from(object, bob, 1, {event(kSharedObjectEvent_RequestRemove, "missing", "")});
    EXPECT_EQ(bob->sent().size(), bobsBefore);
    from(object, bob, 1, {event(kSharedObjectEvent_RequestChange, "b", y)});
    from(object, alice, 2, {event(kSharedObjectEvent_RequestChange, "b", "")});
    EXPECT_EQ(describe(alice->lastSent()), "room v2 f0: Remove b=-");
    EXPECT_EQ(describe(bob->lastSent()), "room v2 f0: Remove b=-");

    // So is a change whose value is Null, Undefined or unreadable: nothing is stored.
    int version = 3; // each round creates c anew
    for (const std::string& none : {hex("05"), hex("06"), hex("02 FF FF")}) {
        SCOPED_TRACE(toHex(none));
        from(object, bob, version, {event(kSharedObjectEvent_RequestChange, "c", y)});
        from(object, alice, version, {event(kSharedObjectEvent_RequestChange, "c", none)});
        const std::string removal = "room v" + std::to_string(version) + " f0: Remove c=-";
        EXPECT_EQ(describe(alice->lastSent()), removal);
        EXPECT_EQ(describe(bob->lastSent()), removal);
        EXPECT_EQ(object->getProperty("c"), nullptr);
        ++version;
    }
}

TEST_F(ServerSharedObjectTest, AnObjectGrowsNoLargerThanItsQuota)
{
    ScopedLogger logger(NsCommon::LogError);
    auto object = make("room", false);
    from(object, alice, 0, {event(kSharedObjectEvent_Use)});
    from(object, bob, 0, {event(kSharedObjectEvent_Use)});
    const std::string half = encode(std::string(5u << 20, 'h'));
    const std::string tooLarge = encode(std::string(9u << 20, 't'));
    auto lastLine = [&] {
        const auto records = logger->records();
        return records.empty() ? std::string() : records.back().text;
    };
    auto refused = [](const std::string& name) {
        return "[ServerSharedObject]: Refused a change of " + name +
               " in room: the object would hold more than 8388608 bytes";
    };

    // A refused change leaves the property as it was; only the requester is told its state.
    from(object, alice, 0, {event(kSharedObjectEvent_RequestChange, "a", x)});
    const size_t bobsBefore = bob->sent().size();
    from(object, alice, 1, {event(kSharedObjectEvent_RequestChange, "a", tooLarge)});
    EXPECT_EQ(lastLine(), refused("a"));
    EXPECT_EQ(describe(alice->lastSent()), "room v1 f0: Change a=" + toHex(x));
    from(object, alice, 1, {event(kSharedObjectEvent_RequestChange, "b", tooLarge)});
    EXPECT_EQ(describe(alice->lastSent()), "room v1 f0: Remove b=-");
    EXPECT_EQ(bob->sent().size(), bobsBefore);
    EXPECT_EQ(contentOf(object->getProperty("a")), x);
    EXPECT_EQ(object->getProperty("b"), nullptr);

    // The quota holds for all properties together, through setProperty as well.
    from(object, alice, 1, {event(kSharedObjectEvent_RequestChange, "b", half)});
    EXPECT_EQ(describe(alice->lastSent()), "room v2 f0: Success b");
    EXPECT_FALSE(object->setProperty("c", input(half)));
    EXPECT_EQ(lastLine(), refused("c"));
    // Replacing a value counts only the new one, and a removal gives its share back.
    from(object, bob, 2, {event(kSharedObjectEvent_RequestChange, "b", half)});
    EXPECT_EQ(describe(bob->lastSent()), "room v2 f0: Success b");
    from(object, bob, 2, {event(kSharedObjectEvent_RequestRemove, "b", "")});
    EXPECT_TRUE(object->setProperty("c", input(half)));
}

TEST_F(ServerSharedObjectTest, RequestsOfClientsThatDoNotUseTheObjectAreIgnored)
{
    auto object = make("room", false);
    from(object, alice, 0, {event(kSharedObjectEvent_Use)});
    auto mallory = std::make_shared<FakeChannel>();
    from(object, mallory, 0,
         {event(kSharedObjectEvent_RequestChange, "a", x), event(kSharedObjectEvent_SendMsg, "m", ""),
          event(kSharedObjectEvent_RequestRemove, "a", "")});
    EXPECT_TRUE(mallory->sent().empty());
    EXPECT_EQ(alice->sent().size(), 1u);
    EXPECT_EQ(object->getProperty("a"), nullptr);

    // After its Release a client is no subscriber either.
    from(object, alice, 0, {event(kSharedObjectEvent_Release), event(kSharedObjectEvent_RequestChange, "a", x)});
    EXPECT_EQ(object->getProperty("a"), nullptr);
    // Events a server never receives are reported and ignored.
    ScopedLogger logger(NsCommon::LogAssert);
    from(object, alice, 0, {success("a"), status("c", "l"), event(kSharedObjectEvent_Clear)});
    EXPECT_EQ(logger->count(), 3u);
}

TEST_F(ServerSharedObjectTest, TheServerObjectIsNoClient)
{
    ScopedLogger logger(NsCommon::LogAssert);
    auto object = make("room", false);
    EXPECT_FALSE(object->connect());
    EXPECT_FALSE(object->send("m", nullptr, 0));
    EXPECT_EQ(object->getPropertyCount(), 0u);
    EXPECT_EQ(object->getPropertyName(0), "");
    EXPECT_EQ(NsCommon::queryAs<IClientSideSharedObject>(object, IID_IClientSideSharedObject), nullptr);
}
