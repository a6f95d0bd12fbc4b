// Persistent server shared objects: the file image, corrupt files, where files may go, and an
// object that outlives its host.

#include "CapturingLogger.h"
#include "SharedObjectTesting.h"
#include "TempDir.h"

#include "PersistenceFolder.h"
#include "SharedObjectFileImage.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace NsTest;
namespace fs = std::filesystem;

namespace {

// Two distinct encoded values, so a change from x to y shows in what is saved and loaded.
const std::string x = encode(std::string("x"));
const std::string y = encode(std::string("y"));

// Reads the whole file as raw bytes; a path that cannot be opened yields an empty string, because
// the stream iterator then reads nothing.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file with exactly these bytes; the temporary stream flushes and closes at the end
// of the statement.
void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// One slot record: version, name, rest length, body length, name again, value.
std::string record(uint32_t version, const std::string& name, const std::string& value, int restAdjust = 0,
                   int bodyAdjust = 0)
{
    // Numbers are written most significant byte first: four bytes for a u32, and two bytes in
    // front of each length-prefixed name.
    auto u32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
    auto bare = [](const std::string& text) { return std::string{char(text.size() >> 8), char(text.size())} + text; };
    // The body is the name's two-byte length, the name and the value. For name "a" and a four-byte
    // value that is 2 + 1 + 4 = 7, and the rest length is 7 + 4 = 11, the extra four being the
    // body-length field. bodyAdjust and restAdjust skew one of the two lengths to build corrupt
    // records.
    const uint32_t body = static_cast<uint32_t>(2 + name.size() + value.size()) + bodyAdjust;
    return u32(version) + bare(name) + u32(body + 4 + restAdjust) + u32(body) + bare(name) + value;
}

// Two fixed bytes, the four-byte version, the length-prefixed name, then the four-byte record
// count; header("room", 1, 0) is 2 + 4 + 2 + 4 + 4 = 16 bytes.
std::string header(const std::string& name, uint32_t version, uint32_t count)
{
    return hex("00 03") + std::string{char(version >> 24), char(version >> 16), char(version >> 8), char(version)} +
           std::string{char(name.size() >> 8), char(name.size())} + name +
           std::string{char(count >> 24), char(count >> 16), char(count >> 8), char(count)};
}

// Parses an image as the object named "room" and flattens its slots to name-to-content strings so
// tests can compare plain maps; readable, when given, receives the parser's result.
std::map<std::string, std::string> load(const std::string& image, bool* readable = nullptr)
{
    NsKelCalvane::TSlots slots;
    uint32_t version = 0;
    const bool ok = NsKelCalvane::readSharedObjectImage(
        NsKelCalvane::BoundedBytes(reinterpret_cast<const unsigned char*>(image.data()),
                                   static_cast<uint32_t>(image.size())),
        "room", version, slots);
    if (readable) {
        *readable = ok;
    }
    std::map<std::string, std::string> values;
    for (const auto& [name, slot] : slots) {
        values[name] = contentOf(slot->m_value);
    }
    return values;
}

// A persistent server-side object, "room" by default, on a fresh host storing files in folder.
// Members are built in declaration order, so the protocols are registered before the host and
// object are made.
struct Server {
    bool registered;
    std::shared_ptr<ISharedObjectHost> host;
    std::shared_ptr<IServerSideSharedObject> room;

    Server(const std::string& folder, const std::string& name = "room")
        : registered(registeredProtocols()),
          host(createSharedObjectHost(folder)),
          room(NsCommon::queryAs<IServerSideSharedObject>(host->createSharedObject(name, true, {}, true),
                                                          IID_IServerSideSharedObject))
    {
    }
    // Delivers the events as one client message under the given version with flags 2, the bit that
    // route() in SharedObjectServer reads as persistent.
    void from(const std::shared_ptr<FakeChannel>& client, int version, std::vector<ContainerCommand::TEvent> events)
    {
        room->processSlotEvents(container("room", version, 2, std::move(events)), client);
    }
};

} // namespace

TEST(SharedObjectFileImage, LayoutOfAnObject)
{
    // The 16 bytes equal header("room", 1, 0): an object with no slots is only its header with a
    // zero count.
    EXPECT_EQ(toHex(std::string(reinterpret_cast<const char*>(
                                    NsKelCalvane::writeSharedObjectImage("room", 1, {}).data()),
                                16)),
              "00 03 00 00 00 01 00 04 72 6F 6F 6D 00 00 00 00");
    NsKelCalvane::TSlots slots;
    slots["a"] = std::make_shared<Slot>("a", input(x), 3);
    // A slot with a null value is left out, so the header counts one record and only slot "a" is
    // written, under its own version 3.
    slots["gone"] = std::make_shared<Slot>("gone", nullptr, 4);
    const auto image = NsKelCalvane::writeSharedObjectImage("room", 2, slots);
    EXPECT_EQ(toHex(std::string(image.begin(), image.end())), toHex(header("room", 2, 1) + record(3, "a", x)));
    EXPECT_EQ(load(std::string(image.begin(), image.end())), (std::map<std::string, std::string>{{"a", x}}));
}

TEST(SharedObjectFileImage, CorruptFilesLoadWhatIsValid)
{
    using Values = std::map<std::string, std::string>;
    // Each case gives the image, whether the parser reports it readable, and the values it still
    // yields. Readable turns false only when the header itself is cut. A bad record drops itself
    // and every record after it: the three cases with a valid second record "b" yield nothing.
    // Wrong counts, a skewed rest length and a different header name still load.
    const struct {
        const char* label;
        std::string image;
        bool readable;
        Values values;
    } cases[] = {
        {"two records", header("room", 2, 2) + record(1, "a", x) + record(2, "b", y), true, {{"a", x}, {"b", y}}},
        {"count 2, one record", header("room", 2, 2) + record(1, "a", x), true, {{"a", x}}},
        {"huge count", header("room", 2, 0xFFFFFFFF) + record(1, "a", x), true, {{"a", x}}},
        {"body shorter than the name", header("room", 1, 1) + record(1, "abc", "", 0, -4), true, {}},
        {"body past the end", header("room", 1, 1) + record(1, "a", x, 0, 100), true, {}},
        {"record cut in its name", header("room", 1, 1) + record(1, "abcdef", x).substr(0, 7), true, {}},
        {"record without value", header("room", 1, 2) + record(1, "a", "") + record(2, "b", y), true, {}},
        {"value cut short", header("room", 1, 2) + record(1, "a", hex("02 FF FF")) + record(2, "b", y), true, {}},
        {"value with bytes after it", header("room", 1, 2) + record(1, "a", x + hex("05")) + record(2, "b", y), true,
         {}},
        {"rest length disagrees", header("room", 1, 1) + record(1, "a", x, 9), true, {{"a", x}}},
        {"other name in the header", header("other", 1, 1) + record(1, "a", x), true, {{"a", x}}},
        {"cut header", header("room", 1, 1).substr(0, 9), false, {}},
        {"empty file", "", false, {}},
    };
    for (const auto& c : cases) {
        // Names the failing case in the test output.
        SCOPED_TRACE(c.label);
        ScopedLogger logger(NsCommon::LogError);
        bool readable = false;
        EXPECT_EQ(load(c.image, &readable), c.values);
        EXPECT_EQ(readable, c.readable);
    }
}

// Use, two changes under versions 0 and 1, then Release. The file must already exist after the
// Release, while the server is still in scope.
TEST(SharedObjectPersistence, AnObjectOutlivesItsServerWithItsLatestValues)
{
    TempDir folder;
    auto alice = std::make_shared<FakeChannel>();
    {
        Server first(folder.path());
        first.from(alice, 0, {event(kSharedObjectEvent_Use)});
        first.from(alice, 0, {event(kSharedObjectEvent_RequestChange, "a", x)});
        first.from(alice, 1, {event(kSharedObjectEvent_RequestChange, "b", x)});
        first.from(alice, 2, {event(kSharedObjectEvent_Release)});
        ASSERT_TRUE(fs::exists(folder / "room.fso"));
        // Changes of existing properties and removals are saved too.
        first.from(alice, 2, {event(kSharedObjectEvent_Use)});
        first.from(alice, 2, {event(kSharedObjectEvent_RequestChange, "a", y)});
        first.from(alice, 2, {event(kSharedObjectEvent_RequestRemove, "b", "")});
        // The second visit ends with releaseClient rather than a Release event; after the block
        // the file must hold the changed a and no b.
        first.room->releaseClient(alice);
    }
    EXPECT_EQ(load(readFile(folder / "room.fso")), (std::map<std::string, std::string>{{"a", y}}));
    // Only the object's file is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);

    // A new host on the same folder loads room.fso when the object is made, before any client
    // arrives.
    Server second(folder.path());
    EXPECT_EQ(contentOf(second.room->getProperty("a")), y);
    EXPECT_EQ(second.room->getProperty("b"), nullptr);
    auto bob = std::make_shared<FakeChannel>();
    second.from(bob, 0, {event(kSharedObjectEvent_Use)});
    // A new client's Use is answered with the loaded state alone: one Change for a.
    EXPECT_EQ(describe(bob->lastSent()), "room v2 f2: UseSuccess; Change a=" + toHex(y));
}

TEST(SharedObjectPersistence, NamesThatCannotNameAFileAreRefused)
{
    TempDir base;
    fs::create_directory(base / "objects");
    ScopedLogger logger(NsCommon::LogError);
    auto host = createSharedObjectHost(base / "objects");
    // Each persistent server object must be refused for these names. They cover empty and dot
    // names, separators of either kind, and climbs out of the folder. The embedded NUL name is
    // built with an explicit length of 3 so the string keeps the NUL.
    const std::vector<std::string> hostile = {"",    ".",      "..",   "../x", "/abs",
                                              "a/b", "a\\b", std::string("a\0b", 3), "..\\..\\x"};
    for (const auto& name : hostile) {
        SCOPED_TRACE(toHex(name));
        EXPECT_EQ(host->createSharedObject(name, true, {}, true), nullptr);
        // Transient objects and client objects have no file: any name is theirs.
        EXPECT_NE(host->createSharedObject(name, false, {}, true), nullptr);
        EXPECT_NE(host->createSharedObject(name, true, {}, false), nullptr);
    }
    // The single entry under base is the objects folder itself, so no refused name produced a file
    // or folder anywhere.
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(base.path()), fs::recursive_directory_iterator()), 1);
    // Names with other characters are plain file names in the folder.
    Server odd(base / "objects", "ünïcode name?*");
    auto alice = std::make_shared<FakeChannel>();
    // The events carry the object's own name; on release the file appears under that name plus
    // ".fso".
    odd.room->processSlotEvents(container("ünïcode name?*", 0, 2, {event(kSharedObjectEvent_Use)}), alice);
    odd.room->processSlotEvents(
        container("ünïcode name?*", 0, 2, {event(kSharedObjectEvent_RequestChange, "a", x)}), alice);
    odd.room->releaseClient(alice);
    EXPECT_TRUE(fs::exists(base / "objects/ünïcode name?*.fso"));
}

TEST(SharedObjectPersistence, LinksAreNotFollowed)
{
    TempDir base;
    fs::create_directory(base / "objects");
    writeFile(base / "outside", header("room", 9, 1) + record(1, "secret", x));
    // room.fso is a link to a file outside the folder that holds a slot named "secret".
    fs::create_symlink(base / "outside", base / "objects/room.fso");
    ScopedLogger logger(NsCommon::LogError);
    Server server(base / "objects");
    // The linked file's slot is absent, so loading did not read through the link.
    EXPECT_EQ(server.room->getProperty("secret"), nullptr);
    auto alice = std::make_shared<FakeChannel>();
    server.from(alice, 0, {event(kSharedObjectEvent_Use)});
    server.from(alice, 0, {event(kSharedObjectEvent_RequestChange, "a", y)});
    server.room->releaseClient(alice);
    // The link was replaced by the object's own file; what it pointed to is untouched.
    EXPECT_FALSE(fs::is_symlink(base / "objects/room.fso"));
    EXPECT_EQ(load(readFile(base / "objects/room.fso")), (std::map<std::string, std::string>{{"a", y}}));
    EXPECT_EQ(load(readFile(base / "outside")), (std::map<std::string, std::string>{{"secret", x}}));
}

TEST(SharedObjectPersistence, AFailedSaveKeepsTheChangesForTheNextOne)
{
    TempDir base;
    const std::string folder = base / "objects";
    // The folder path is an ordinary file, so the first save fails and logs at least one error.
    writeFile(folder, "not a folder");
    ScopedLogger logger(NsCommon::LogError);
    Server server(folder);
    auto alice = std::make_shared<FakeChannel>();
    server.from(alice, 0, {event(kSharedObjectEvent_Use)});
    server.from(alice, 0, {event(kSharedObjectEvent_RequestChange, "a", x)});
    server.room->releaseClient(alice);
    EXPECT_GE(logger->count(), 1u);
    // With the blocking file gone, a second visit that changes nothing saves the a=x kept from the
    // failed save, and the folder is made anew.
    fs::remove(folder);
    server.from(alice, 1, {event(kSharedObjectEvent_Use)});
    server.room->releaseClient(alice);
    EXPECT_EQ(load(readFile(folder + "/room.fso")), (std::map<std::string, std::string>{{"a", x}}));
}

TEST(SharedObjectPersistence, AnImageLargerThanALoadAcceptsIsNotWritten)
{
    TempDir base;
    const NsKelCalvane::PersistenceFolder folder(base.path());
    // save writes one named file in the folder and reports success.
    ASSERT_TRUE(folder.save("room.fso", {1, 2, 3}));
    ScopedLogger logger(NsCommon::LogError);
    const std::vector<unsigned char> tooLarge(NsKelCalvane::PersistenceFolder::kLargestImage + 1);
    // An image one byte over kLargestImage is refused, with exactly one logged error carrying the
    // wording checked below, and the earlier file keeps its three bytes.
    EXPECT_FALSE(folder.save("room.fso", tooLarge));
    ASSERT_EQ(logger->count(), 1u);
    EXPECT_NE(logger->records()[0].text.find("more than the 67108864 a load accepts"), std::string::npos);
    EXPECT_EQ(readFile(base / "room.fso"), std::string("\x01\x02\x03"));
}

TEST(SharedObjectPersistence, FolderForms)
{
    TempDir base;
    // One visit that sets a=x; it returns a as still held in memory, which is x even where nothing
    // can be saved.
    auto saveOne = [](const std::string& folder) {
        Server server(folder);
        auto alice = std::make_shared<FakeChannel>();
        server.from(alice, 0, {event(kSharedObjectEvent_Use)});
        server.from(alice, 0, {event(kSharedObjectEvent_RequestChange, "a", x)});
        server.room->releaseClient(alice);
        return contentOf(server.room->getProperty("a"));
    };
    // Windows separators and a trailing separator; missing folders are made.
    EXPECT_EQ(saveOne(base.path() + "\\deep\\er\\"), x);
    EXPECT_TRUE(fs::exists(base / "deep/er/room.fso"));
    // Empty and relative folders keep objects in memory: nothing lands in the current folder.
    const auto current = fs::current_path();
    // With base as the working directory, any file written for an empty or relative folder would
    // appear in base; the checks after restoring the path rule that out.
    fs::current_path(base.path());
    ScopedLogger logger(NsCommon::LogError);
    EXPECT_EQ(saveOne(""), x);
    EXPECT_EQ(saveOne("relative"), x);
    // The working directory is process-wide, so it is restored before the checks.
    fs::current_path(current);
    EXPECT_FALSE(fs::exists(base / "room.fso"));
    EXPECT_FALSE(fs::exists(base / "relative"));
    // An empty folder keeps an empty path, and a relative folder leaves persistence off.
    EXPECT_TRUE(NsKelCalvane::PersistenceFolder("").path().empty());
    EXPECT_FALSE(NsKelCalvane::PersistenceFolder("relative").enabled());
}

TEST(SharedObjectHost, KeysSubscriptionsAndRemoval)
{
    auto host = createSharedObjectHost("");
    auto transient = host->createSharedObject("chat", false, {}, false);
    // Objects are keyed by name and persistence together, so "chat" exists once as transient and
    // once as persistent.
    auto persistent = host->createSharedObject("chat", true, {}, false);
    ASSERT_NE(transient, nullptr);
    ASSERT_NE(persistent, nullptr);
    EXPECT_NE(transient, persistent);
    // A second create under a taken key returns null instead of the existing object.
    EXPECT_EQ(host->createSharedObject("chat", false, {}, false), nullptr);
    EXPECT_EQ(host->findSharedObject("chat", true), persistent);
    auto stranger = createSharedObjectHost("")->createSharedObject("other", false, {}, false);
    // A host removes only objects it holds; one made by another host is refused.
    EXPECT_FALSE(host->removeSharedObject(stranger));
    EXPECT_TRUE(host->removeSharedObject(transient));
    EXPECT_EQ(host->findSharedObject("chat", false), nullptr);

    auto key = std::static_pointer_cast<IInterface>(persistent);
    EXPECT_TRUE(host->getSubscriptions(key).empty());
    // The same subscriber added twice is kept twice, so subscriptions are not deduplicated;
    // removeSubscriptions drops all of them under the key.
    host->addSubscription(transient, key);
    host->addSubscription(transient, key);
    EXPECT_EQ(host->getSubscriptions(key).size(), 2u);
    host->removeSubscriptions(key);
    EXPECT_TRUE(host->getSubscriptions(key).empty());
    EXPECT_NE(NsCommon::queryAs<ISharedObjectHost>(host, IID_ISharedObjectHost), nullptr);
}
