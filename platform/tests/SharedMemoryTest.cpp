// The load-report region within one process: creation, opening, limits and the head.

#include "platform/SharedMemory.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Combines the process id with a per-process counter, so names differ between tests and between
// concurrent runs.
std::string uniqueId()
{
    static int counter = 0;
    return "calvane-test-smem-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// Reads the blob length field at kBlobLengthOffset in host byte order; memcpy avoids assuming
// alignment.
uint32_t blobLength(const CSharedMemory& memory)
{
    uint32_t length = 0;
    std::memcpy(&length, memory.GetView() + CSharedMemory::kBlobLengthOffset, sizeof length);
    return length;
}

} // namespace

TEST(SharedMemory, SizeZeroOrBadNameGivesNothing)
{
    // A size of zero, and a name containing a path separator, each give nullptr.
    EXPECT_EQ(CreateSharedMemory(uniqueId(), 0), nullptr);
    EXPECT_EQ(CreateSharedMemory("../escape", 100), nullptr);
}

TEST(SharedMemory, CreatedZeroFilledOpenedUnchanged)
{
    const std::string id = uniqueId();
    auto owner = CreateSharedMemory(id, 12716);
    ASSERT_TRUE(owner);
    EXPECT_TRUE(owner->IsCreatedNew());
    EXPECT_EQ(owner->GetSize(), 12716u);
    EXPECT_EQ(owner->GetLockTimeout(), kWaitInfinite);
    const std::vector<uint8_t> zero(12716, 0);
    EXPECT_EQ(std::memcmp(owner->GetView(), zero.data(), zero.size()), 0);

    ASSERT_TRUE(owner->WriteHead(1234, 5));
    ASSERT_TRUE(owner->WriteBlob("{}", 2));

    // A second create with the same id opens the existing region. Neither the region nor its lock
    // is new, and the owner's head and blob are still there, so opening does not clear them.
    auto opener = CreateSharedMemory(id, 12716);
    ASSERT_TRUE(opener);
    EXPECT_FALSE(opener->IsCreatedNew());
    EXPECT_FALSE(opener->GetLock()->IsCreatedNew());
    uint64_t tick = 0;
    uint64_t connections = 0;
    std::memcpy(&tick, opener->GetView() + CSharedMemory::kTickOffset, 8);
    std::memcpy(&connections, opener->GetView() + CSharedMemory::kConnectionCountOffset, 8);
    EXPECT_EQ(tick, 1234u);
    EXPECT_EQ(connections, 5u);
    EXPECT_EQ(blobLength(*opener), 2u);
    EXPECT_EQ(std::memcmp(opener->GetView() + CSharedMemory::kBlobOffset, "{}", 2), 0);
}

TEST(SharedMemory, OpenerRefusesARegionTooSmall)
{
    const std::string id = uniqueId();
    auto owner = CreateSharedMemory(id, 100);
    ASSERT_TRUE(owner);
    // Opening with a size larger than the existing region's size fails.
    EXPECT_EQ(CreateSharedMemory(id, 200), nullptr);
}

TEST(SharedMemory, BlobLimitAndFailureCount)
{
    auto memory = CreateSharedMemory(uniqueId(), 12716);
    ASSERT_TRUE(memory);
    memory->SetLockTimeout(10000);
    // For a 12716-byte region the largest accepted blob is 12696, 20 bytes less. Each refused
    // write raises the failure count and leaves the stored blob as it was; the next successful
    // write resets the count to 0.
    const std::vector<char> blob(12697, 'x');
    EXPECT_TRUE(memory->WriteBlob(blob.data(), 12696));
    EXPECT_EQ(blobLength(*memory), 12696u);
    EXPECT_FALSE(memory->WriteBlob(blob.data(), 12697));
    EXPECT_FALSE(memory->WriteBlob(blob.data(), 0xFFFFFFFFu));
    EXPECT_EQ(memory->GetWriteFailureCount(), 2u);
    EXPECT_EQ(blobLength(*memory), 12696u);
    EXPECT_TRUE(memory->WriteBlob("ab", 2));
    EXPECT_EQ(memory->GetWriteFailureCount(), 0u);
}

TEST(SharedMemory, OwnerRemovesBothNames)
{
    const std::string id = uniqueId();
    {
        auto owner = CreateSharedMemory(id, 64);
        ASSERT_TRUE(owner);
        // Creation makes two names under /dev/shm, the region with `_smem` and its lock with
        // `_lock`. Destroying the owner removes both.
        EXPECT_TRUE(std::filesystem::exists("/dev/shm/" + id + "_smem"));
        EXPECT_TRUE(std::filesystem::exists("/dev/shm/" + id + "_lock"));
    }
    EXPECT_FALSE(std::filesystem::exists("/dev/shm/" + id + "_smem"));
    EXPECT_FALSE(std::filesystem::exists("/dev/shm/" + id + "_lock"));
}

TEST(SharedMemory, ReadFailureCount)
{
    auto memory = CreateSharedMemory(uniqueId(), 64);
    ASSERT_TRUE(memory);
    // Each false result adds one to the read failure count, and a true result resets it to 0.
    memory->CountReadResult(false);
    memory->CountReadResult(false);
    EXPECT_EQ(memory->GetReadFailureCount(), 2u);
    memory->CountReadResult(true);
    EXPECT_EQ(memory->GetReadFailureCount(), 0u);
}
