// The shared lock within one process: creation, opening, names and waiting.

#include "platform/WinMutex.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace {

// Builds each name from the pid and a counter that is incremented on every call, so names stay
// distinct within one run and leftovers from other runs are not reused.
std::string uniqueName(const char* what)
{
    static int counter = 0;
    return std::string("calvane-test-") + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

} // namespace

// The first object with a name creates the lock and the second opens it. Its entry under /dev/shm
// is readable and writable by the owner only.
TEST(WinMutex, SecondObjectOpensTheExistingLock)
{
    const std::string name = uniqueName("lock");
    {
        CWinMutex first(name);
        ASSERT_TRUE(first.IsValid());
        EXPECT_TRUE(first.IsCreatedNew());
        CWinMutex second(name);
        ASSERT_TRUE(second.IsValid());
        EXPECT_FALSE(second.IsCreatedNew());
        EXPECT_TRUE(std::filesystem::exists("/dev/shm/" + name));
        EXPECT_EQ(std::filesystem::status("/dev/shm/" + name).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

        // The waits are released in reverse order, so each Wait is paired with a Release.
        EXPECT_TRUE(first.Wait(0));
        EXPECT_TRUE(second.Wait(0)); // the holder may take it again
        EXPECT_TRUE(second.Release());
        EXPECT_TRUE(first.Release());
    }
    EXPECT_FALSE(std::filesystem::exists("/dev/shm/" + name)); // the creator removed it
}

// An unnamed lock is always newly created. ScopedWinMutexLock takes it for the scope and releases
// it at the end, and its handle stays -1 because no shared entry backs it.
TEST(WinMutex, UnnamedLockIsPrivate)
{
    auto lock = CreateWinMutex("");
    ASSERT_TRUE(lock->IsValid());
    EXPECT_TRUE(lock->IsCreatedNew());
    {
        ScopedWinMutexLock held(*lock, kWaitInfinite);
        EXPECT_TRUE(held.Acquired());
    }
    EXPECT_EQ(lock->GetHandle(), -1);
}

// Names containing a slash or a space, names starting with a dot, and a 201-character name are all
// refused. The object is invalid, and both Wait and Release fail on it.
TEST(WinMutex, NamesThatCouldLeaveTheFolderAreRefused)
{
    for (const char* name : {"../etc", "a/b", ".hidden", "with space"}) {
        CWinMutex lock(name);
        EXPECT_FALSE(lock.IsValid()) << name;
        EXPECT_FALSE(lock.Wait(0)) << name;
        EXPECT_FALSE(lock.Release()) << name;
    }
    EXPECT_FALSE(CWinMutex(std::string(201, 'a')).IsValid());
}

TEST(WinMutex, LockOfAnotherUserOrWithWideAccessIsNotOpened)
{
    const std::string name = uniqueName("open");
    const std::string path = "/dev/shm/" + name;
    {
        CWinMutex owner(name);
        ASSERT_TRUE(owner.IsValid());
        // Adding group read permission to the owner's entry makes a second open of the name fail,
        // even though the owner still holds the lock.
        std::filesystem::permissions(path, std::filesystem::perms::group_read, std::filesystem::perm_options::add);
        EXPECT_FALSE(CWinMutex(name).IsValid());
    }
}
