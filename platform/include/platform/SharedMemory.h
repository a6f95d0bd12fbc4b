#pragma once
// A worker's load report: a shared-memory region "<id>_smem" of this user and its lock
// "<id>_lock". Whichever side comes first creates both (zero-filled) and removes them when
// it goes; the other side opens them after checking owner and size. Layout, native order:
// offset 0 the tick of the last report (u64), 8 the connection count (u64), 16 the blob length
// (u32), 20 the blob (connection details as JSON text).

#include "platform/WinMutex.h"

#include <cstdint>
#include <memory>
#include <string>

class SharedObjectMapping;

class CSharedMemory {
public:
    static constexpr uint32_t kTickOffset = 0;
    static constexpr uint32_t kConnectionCountOffset = 8;
    static constexpr uint32_t kHeadSize = 16;
    static constexpr uint32_t kBlobLengthOffset = 16;
    static constexpr uint32_t kBlobOffset = 20;

    CSharedMemory(const std::string& name, uint32_t size);
    CSharedMemory(const CSharedMemory&) = delete;
    CSharedMemory& operator=(const CSharedMemory&) = delete;
    ~CSharedMemory();

    // Under the lock: the blob length at 16 and the bytes at 20. A blob that does not fit or
    // a lock not taken within the lock time-out changes nothing and counts a failure; a
    // success clears the count.
    bool WriteBlob(const void* bytes, uint32_t length);
    // Under the lock: the 16 head bytes. False when the lock was not taken or there is no view.
    bool WriteHead(uint64_t tick, uint64_t connectionCount);

    uint8_t* GetView() const;
    uint32_t GetSize() const;
    uint32_t GetLockTimeout() const { return m_lockTimeout; }
    void SetLockTimeout(uint32_t milliseconds) { m_lockTimeout = milliseconds; }
    const std::shared_ptr<CWinMutex>& GetLock() const { return m_lock; }
    uint32_t GetWriteFailureCount() const { return m_writeFailureCount; }
    // The reader's count of consecutive failed blob reads.
    uint32_t GetReadFailureCount() const { return m_readFailureCount; }
    void CountReadResult(bool succeeded) { m_readFailureCount = succeeded ? 0 : m_readFailureCount + 1; }
    // The region did not exist before this object made it.
    bool IsCreatedNew() const;
    // The creator removes the names of the region and its lock once the other side has them
    // open: nothing is left behind in /dev/shm however the two processes end.
    void RemoveNames();

private:
    std::unique_ptr<SharedObjectMapping> m_mapping;
    uint32_t m_lockTimeout = kWaitInfinite;
    std::shared_ptr<CWinMutex> m_lock;
    uint32_t m_readFailureCount = 0;
    uint32_t m_writeFailureCount = 0;
};

// Empty when the size is 0 or the region could not be mapped.
std::shared_ptr<CSharedMemory> CreateSharedMemory(const std::string& name, uint32_t size);
