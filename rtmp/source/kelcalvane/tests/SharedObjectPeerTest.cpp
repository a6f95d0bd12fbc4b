// Client shared objects of real connections against the SDK's own server side on loopback: two
// clients share changes and messages, a persistent object survives a server restart, and what a
// connection refuses to send (too much waits unsent) is neither made nor left outstanding.

#include "NoRoomForUnsentBytes.h"
#include "SharedObjectServer.h"
#include "SharedObjectTesting.h"
#include "TempDir.h"

#include <algorithm>
#include <gtest/gtest.h>

using namespace NsTest;
using namespace std::chrono_literals;

namespace {

const std::string x = encode(std::string("x"));
const std::string y = encode(std::string("y"));

// A connection with one shared object.
struct SharedObjectClient {
    std::shared_ptr<RecordingSink> connectionSink = std::make_shared<RecordingSink>();
    std::shared_ptr<INetConnection> connection = createNetConnection(connectionSink, kAmfEncoding0);
    std::shared_ptr<RecordingSharedObjectSink> sink = std::make_shared<RecordingSharedObjectSink>();
    std::shared_ptr<ISharedObject> object;

    SharedObjectClient(const std::string& url, const std::string& name, bool persistent)
    {
        if (!connection->connect(url.c_str(), nullptr, 0) ||
            !eventually([&] { return connection->isConnected(); }, 10s)) {
            return;
        }
        object = connection->createSharedObject(name, persistent, sink);
        if (object && object->connect()) {
            waitFor("sync [");
        }
    }
    ~SharedObjectClient()
    {
        if (object) {
            object->close();
        }
        connection->close(false);
    }

    // Waits for a notification that starts with `prefix`; the matching line, or empty.
    std::string waitFor(const std::string& prefix)
    {
        std::string found;
        eventually(
            [&] {
                for (const auto& line : sink->lines()) {
                    if (line.compare(0, prefix.size(), prefix) == 0) {
                        found = line;
                        return true;
                    }
                }
                return false;
            },
            10s);
        return found;
    }
};

} // namespace

TEST(SharedObjectWithSdkServer, TwoClientsSeeEachOthersChangesAndMessages)
{
    TempDir folder;
    auto server = SharedObjectServer::start(folder.path());
    SharedObjectClient alice(server->url(), "room", false);
    ASSERT_TRUE(alice.object);
    EXPECT_EQ(alice.sink->take(), std::vector<std::string>{"sync [clear =-]"});
    SharedObjectClient bob(server->url(), "room", false);
    ASSERT_TRUE(bob.object);
    bob.sink->take();

    ASSERT_TRUE(alice.object->setProperty("a", input(x)));
    EXPECT_EQ(alice.waitFor("sync [success"), "sync [success a=-]");
    EXPECT_EQ(bob.waitFor("sync [change"), "sync [change a=" + toHex(x) + "]");
    EXPECT_EQ(contentOf(bob.object->getProperty("a")), x);

    ASSERT_TRUE(bob.object->setProperty("a", input(y)));
    EXPECT_EQ(alice.waitFor("sync [change"), "sync [change a=" + toHex(y) + "]");
    EXPECT_EQ(contentOf(alice.object->getProperty("a")), y);

    const std::string arguments = encode(3.0);
    ASSERT_TRUE(bob.object->send("hello", arguments.data(), static_cast<unsigned>(arguments.size())));
    EXPECT_EQ(alice.waitFor("data"), "data hello|" + toHex(arguments));
    EXPECT_EQ(bob.waitFor("data"), "data hello|" + toHex(arguments));

    ASSERT_TRUE(alice.object->setProperty("a", nullptr));
    EXPECT_EQ(bob.waitFor("sync [delete"), "sync [delete a=-]");
    EXPECT_EQ(bob.object->getProperty("a"), nullptr);
    // Transient objects leave no file.
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST(SharedObjectWithSdkServer, APersistentObjectSurvivesARestart)
{
    TempDir folder;
    {
        auto server = SharedObjectServer::start(folder.path());
        SharedObjectClient alice(server->url(), "saved", true);
        ASSERT_TRUE(alice.object);
        ASSERT_TRUE(alice.object->setProperty("a", input(x)));
        ASSERT_EQ(alice.waitFor("sync [success"), "sync [success a=-]");
        ASSERT_TRUE(alice.object->setProperty("a", input(y)));
        ASSERT_TRUE(eventually([&] { return alice.sink->lines().size() == 3; }, 10s));
        // The last one out has the server write the file.
        alice.object->close();
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(folder / "saved.fso"); }, 10s));
    }
    auto restarted = SharedObjectServer::start(folder.path());
    SharedObjectClient bob(restarted->url(), "saved", true);
    ASSERT_TRUE(bob.object);
    EXPECT_EQ(bob.sink->take(), std::vector<std::string>{"sync [change a=" + toHex(y) + "]"});
    EXPECT_EQ(contentOf(bob.object->getProperty("a")), y);
}

TEST(SharedObjectWithSdkServer, AChangeTheConnectionRefusesIsNotMadeAndLaterChangesReachTheServer)
{
    TempDir folder;
    auto server = SharedObjectServer::start(folder.path());
    SharedObjectClient alice(server->url(), "room", false);
    ASSERT_TRUE(alice.object);
    SharedObjectClient bob(server->url(), "room", false);
    ASSERT_TRUE(bob.object);
    auto late = alice.connection->createSharedObject("late", false, alice.sink);
    ASSERT_TRUE(late);
    alice.sink->take();
    bob.sink->take();

    // A new property and a change of one the server knows, each refused: not made, not waiting
    // for the server. A subscription is refused too.
    const auto held = [&] {
        const auto value = alice.object->getProperty("a");
        return value ? toHex(contentOf(value)) : std::string("nothing");
    };
    for (const std::string& value : {x, y}) {
        const std::string before = held();
        {
            NoRoomForUnsentBytes full;
            EXPECT_FALSE(alice.object->setProperty("a", input(value)));
            EXPECT_EQ(held(), before);
            EXPECT_FALSE(late->connect());
        }
        // Once there is room, the same change goes up, and so does the next one.
        ASSERT_TRUE(alice.object->setProperty("a", input(value)));
        EXPECT_EQ(alice.waitFor("sync [success"), "sync [success a=-]");
        EXPECT_EQ(bob.waitFor("sync [change"), "sync [change a=" + toHex(value) + "]");
        alice.sink->take();
        bob.sink->take();
    }
    // A repeated subscription that is refused leaves a subscribed object subscribed: its
    // changes still reach the server.
    {
        NoRoomForUnsentBytes full;
        EXPECT_FALSE(alice.object->connect());
    }
    ASSERT_TRUE(alice.object->setProperty("a", input(x)));
    EXPECT_EQ(alice.waitFor("sync [success"), "sync [success a=-]");
    EXPECT_EQ(bob.waitFor("sync [change"), "sync [change a=" + toHex(x) + "]");
    alice.sink->take();
    ASSERT_TRUE(late->connect());
    EXPECT_EQ(alice.waitFor("sync ["), "sync [clear =-]");
}
