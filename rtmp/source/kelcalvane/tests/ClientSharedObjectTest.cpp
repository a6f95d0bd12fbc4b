// A client shared object against a recording channel: what it asks of the server and what the
// server's events do to its properties and its sink.

#include "CapturingLogger.h"
#include "SharedObjectTesting.h"

#include "rtmp/MessageHelpers.h"

#include <gtest/gtest.h>

using namespace NsTest;

namespace {

// Marked AMF0 strings used as property values, each 4 bytes long, which the 8-byte buffer below
// can hold.
const std::string x = encode(std::string("x"));
const std::string y = encode(std::string("y"));
const std::string z = encode(std::string("z"));

// Each test gets a fresh host, recording channel, sink and non-persistent object named "room".
struct ClientSharedObjectTest : ::testing::Test {
    // Declared first so that member initialisation registers the protocols before the host and the
    // object are built.
    bool registered = registeredProtocols();
    std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
    std::shared_ptr<RecordingSharedObjectSink> sink = std::make_shared<RecordingSharedObjectSink>();
    std::shared_ptr<ISharedObjectHost> host = createSharedObjectHost("");
    std::shared_ptr<IClientSideSharedObject> object = make("room", false);

    // Creates the object through the host, queries the client-side interface and attaches the
    // shared recording channel. Without a channel connect fails, as the orphan in the last test
    // shows.
    std::shared_ptr<IClientSideSharedObject> make(const std::string& name, bool persistent)
    {
        auto made = NsCommon::queryAs<IClientSideSharedObject>(host->createSharedObject(name, persistent, sink, false),
                                                               IID_IClientSideSharedObject);
        made->setChannel(channel);
        return made;
    }
    // Delivers the events as one server container for the named object at the given version.
    void receive(int version, std::vector<ContainerCommand::TEvent> events, const std::string& name = "room")
    {
        object->onServerEvents(container(name, version, 0, std::move(events)));
    }
    // Connected, and the server has answered the Use.
    void joined()
    {
        ASSERT_TRUE(object->connect());
        receive(0, {event(kSharedObjectEvent_UseSuccess)});
        // Drops the sink's record of the Use, so each test starts with an empty sink.
        sink->take();
    }
    std::vector<std::string> sent() { return describeAll(channel->sent()); }
    std::string lastSent() { return describe(channel->lastSent()); }
};

} // namespace

TEST_F(ClientSharedObjectTest, ConnectSendsUseAndChangesBeforeItStayLocal)
{
    // A change made before connect stays local. Connect then sends the Use and nothing for the
    // property.
    ASSERT_TRUE(object->setProperty("a", x.data(), static_cast<unsigned>(x.size())));
    EXPECT_TRUE(channel->sent().empty());
    ASSERT_TRUE(object->connect());
    ASSERT_EQ(channel->sent().size(), 1u);
    EXPECT_EQ(channel->sent()[0].priority, PriorityData);
    // The Use body is the 16-bit name length and the name, the 4-byte version, eight flag bytes,
    // then one event with an empty body.
    EXPECT_EQ(toHex(payloadOf(channel->sent()[0].message)),
              toHex(hex("00 04 72 6F 6F 6D  00 00 00 00  00 00 00 00  00 00 00 00  01 00 00 00 00")));
    EXPECT_EQ(object->getPropertyCount(), 1u);
    EXPECT_EQ(object->getPropertyName(0), "a");
    // An index past the last property gives an empty name.
    EXPECT_EQ(object->getPropertyName(1), "");

    char buffer[8];
    // A buffer one byte short gets nothing and the call returns 0, not a partial copy. A large
    // enough buffer gets all 4 bytes.
    EXPECT_EQ(object->getProperty("a", buffer, static_cast<unsigned>(x.size()) - 1), 0u);
    EXPECT_EQ(object->getProperty("a", buffer, sizeof buffer), x.size());
    EXPECT_EQ(std::string(buffer, x.size()), x);
    EXPECT_EQ(object->getProperty("missing", buffer, sizeof buffer), 0u);
}

TEST_F(ClientSharedObjectTest, ChangesGoOutOneAtATime)
{
    joined();
    // After joining, a change goes out at once, at one above the last version heard (0 here, so
    // v1).
    ASSERT_TRUE(object->setProperty("a", input(x)));
    EXPECT_EQ(lastSent(), "room v1 f0: RequestChange a=" + toHex(x));
    // The same bytes again change nothing; another value waits for the server's answer.
    ASSERT_TRUE(object->setProperty("a", input(x)));
    ASSERT_TRUE(object->setProperty("a", input(y)));
    // Only the first request went out. y is held locally and reads back at once while a still
    // awaits its answer.
    EXPECT_EQ(channel->sent().size(), 2u);
    EXPECT_EQ(contentOf(object->getProperty("a")), y);

    // The server's own value wins over the outstanding change.
    receive(1, {event(kSharedObjectEvent_Change, "a", z)});
    // The server's change of a to z arrives while the request is outstanding. The sink hears it as
    // a reject, and the local value becomes z.
    EXPECT_EQ(sink->take(), std::vector<std::string>{"sync [reject a=" + toHex(z) + "]"});
    EXPECT_EQ(contentOf(object->getProperty("a")), z);
    // The late success for a then adds nothing to the sink.
    receive(1, {success("a")});
    EXPECT_TRUE(sink->take().empty());

    ASSERT_TRUE(object->setProperty("b", input(x)));
    EXPECT_EQ(lastSent(), "room v2 f0: RequestChange b=" + toHex(x));
    // Both events in one container reach the sink as one sync in event order, and a success
    // carries no value.
    receive(2, {success("b"), event(kSharedObjectEvent_Change, "c", y)});
    EXPECT_EQ(sink->take(), std::vector<std::string>{"sync [success b=-, change c=" + toHex(y) + "]"});
}

TEST_F(ClientSharedObjectTest, AValuelessPropertyIsRemovedOnSuccess)
{
    joined();
    ASSERT_TRUE(object->setProperty("a", input(x)));
    receive(1, {success("a")});
    sink->take();
    // A null value and a marked AMF0 null (05) both become RequestRemove.
    ASSERT_TRUE(object->setProperty("a", nullptr));
    EXPECT_EQ(lastSent(), "room v2 f0: RequestRemove a=-");
    ASSERT_TRUE(object->setProperty("n", input(hex("05"))));
    EXPECT_EQ(lastSent(), "room v2 f0: RequestRemove n=-");
    // On success a is removed, which leaves only n, whose request is still outstanding.
    receive(1, {success("a")});
    EXPECT_EQ(sink->take(), std::vector<std::string>{"sync [success a=-]"});
    EXPECT_EQ(object->getPropertyCount(), 1u);
}

TEST_F(ClientSharedObjectTest, EventsBeforeUseSuccessAreLost)
{
    ASSERT_TRUE(object->connect());
    // Changes before UseSuccess are dropped, not queued. Only the ones repeated after UseSuccess
    // reach the sink, and a later UseSuccess alone still yields an empty sync.
    receive(3, {event(kSharedObjectEvent_Change, "a", x)});
    EXPECT_TRUE(sink->lines().empty());
    receive(3, {event(kSharedObjectEvent_UseSuccess), event(kSharedObjectEvent_Change, "a", x),
                event(kSharedObjectEvent_Change, "b", y)});
    EXPECT_EQ(sink->take(),
              std::vector<std::string>{"sync [change a=" + toHex(x) + ", change b=" + toHex(y) + "]"});
    receive(3, {event(kSharedObjectEvent_UseSuccess)});
    EXPECT_EQ(sink->take(), std::vector<std::string>{"sync []"});
}

TEST_F(ClientSharedObjectTest, MessagesStatusRemovalAndClear)
{
    joined();
    receive(1, {event(kSharedObjectEvent_Change, "a", x), event(kSharedObjectEvent_Change, "b", y)});
    sink->take();
    // Here the sink gets both messages, then the status, then one sync for the property events.
    // Removing a name that does not exist adds no entry.
    receive(2, {event(kSharedObjectEvent_SendMsg, "hello", encode(1.0)), status("SharedObject.Flush", "status"),
                event(kSharedObjectEvent_SendMsg, "bare", ""), event(kSharedObjectEvent_Remove, "a", ""),
                event(kSharedObjectEvent_Remove, "missing", "")});
    EXPECT_EQ(sink->take(), (std::vector<std::string>{"data hello|" + toHex(encode(1.0)), "data bare|-",
                                                      "status SharedObject.Flush|status", "sync [delete a=-]"}));
    // Clear empties the object and is reported as a clear entry with no name.
    receive(3, {event(kSharedObjectEvent_Clear)});
    EXPECT_EQ(sink->take(), std::vector<std::string>{"sync [clear =-]"});
    EXPECT_EQ(object->getPropertyCount(), 0u);
}

TEST_F(ClientSharedObjectTest, TheOlderSinkStyleHearsOneRecordPerChange)
{
    joined();
    // Under kApiVersion0 the sink hears one record per change instead of a batched sync. The
    // version is set back to kApiVersion1 right after the events.
    setApiVersion(kApiVersion0);
    receive(1, {event(kSharedObjectEvent_Change, "a", x), event(kSharedObjectEvent_Remove, "a", "")});
    setApiVersion(kApiVersion1);
    EXPECT_EQ(sink->take(), (std::vector<std::string>{"record change a=" + toHex(x), "record delete a=-"}));
}

TEST_F(ClientSharedObjectTest, APersistentObjectResendsNewerPropertiesAfterUse)
{
    // A persistent object keeps its local a through the Use. Once the server accepts at version 0,
    // a goes out as a change at v1, and both messages show f2 where the non-persistent object
    // shows f0.
    object = make("saved", true);
    ASSERT_TRUE(object->setProperty("a", input(x)));
    ASSERT_TRUE(object->connect());
    object->onServerEvents(container("saved", 0, 2, {event(kSharedObjectEvent_UseSuccess)}));
    EXPECT_EQ(sent(), (std::vector<std::string>{"saved v0 f2: Use", "saved v1 f2: RequestChange a=" + toHex(x)}));
}

TEST_F(ClientSharedObjectTest, AnUnreadableValueDoesNotBlockItsProperty)
{
    joined();
    ScopedLogger logger(NsCommon::LogError);
    // FF 00 cannot be read as AMF0, so nothing is sent and an error is logged. The property is not
    // left pending, so a readable value right after goes out at once.
    ASSERT_TRUE(object->setProperty("a", input(hex("FF 00"))));
    EXPECT_EQ(channel->sent().size(), 1u);
    EXPECT_EQ(logger->records().back().text,
              "[ClientSharedObject]: Encountered amf deserialization error in UpdateServer");
    ASSERT_TRUE(object->setProperty("a", input(x)));
    EXPECT_EQ(lastSent(), "room v2 f0: RequestChange a=" + toHex(x));
}

TEST_F(ClientSharedObjectTest, SendCloseAndTheChannel)
{
    // send fails before the object has joined.
    EXPECT_FALSE(object->send("m", nullptr, 0));
    joined();
    const std::string arguments = encode(2.0);
    ASSERT_TRUE(object->send("m", arguments.data(), static_cast<unsigned>(arguments.size())));
    EXPECT_EQ(lastSent(), "room v0 f0: SendMsg m=" + toHex(arguments));
    // closeAndClear sends a Release, after which send fails.
    object->closeAndClear();
    EXPECT_EQ(lastSent(), "room v0 f0: Release");
    EXPECT_FALSE(object->send("m", nullptr, 0));
    // The object still exists in the host; when its last owner lets go it says goodbye again.
    ASSERT_TRUE(host->removeSharedObject(object));
    EXPECT_FALSE(host->removeSharedObject(object));
    const size_t before = channel->sent().size();
    // Dropping the test's last reference sends a second Release.
    object.reset();
    EXPECT_EQ(channel->sent().size(), before + 1);
    EXPECT_EQ(lastSent(), "room v0 f0: Release");

    // An object never given a channel cannot connect.
    auto orphan = host->createSharedObject("orphan", false, sink, false);
    EXPECT_FALSE(orphan->connect()); // no channel
}
