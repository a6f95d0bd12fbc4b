/*
 * Pairs a named shared mapping ("<name>_smem") with a named cross-process lock ("<name>_lock").
 * Writers take the lock with a timeout and, only while holding it, copy either a length-prefixed
 * blob or the head counters into fixed offsets of the view.
 */
#include "platform/SharedMemory.h"

#include "SharedObject.h"

#include <cstring>

CSharedMemory::CSharedMemory(const std::string& name, uint32_t size)
    : m_mapping(std::make_unique<SharedObjectMapping>(name + "_smem", size)), m_lock(CreateWinMutex(name + "_lock"))
{
}

CSharedMemory::~CSharedMemory() = default;

uint8_t* CSharedMemory::GetView() const
{
    return static_cast<uint8_t*>(m_mapping->View());
}

uint32_t CSharedMemory::GetSize() const
{
    return static_cast<uint32_t>(m_mapping->Size());
}

void CSharedMemory::RemoveNames()
{
    m_mapping->RemoveName();
    if (m_lock) {
        m_lock->RemoveName();
    }
}

// False when the mapping failed, even if this process created the name.
bool CSharedMemory::IsCreatedNew() const
{
    return m_mapping->IsCreatedNew() && GetView() != nullptr;
}

// The length is stored in native byte order ahead of the bytes. Each failed write adds one to
// m_writeFailureCount, and a successful write resets it to zero.
bool CSharedMemory::WriteBlob(const void* bytes, uint32_t length)
{
    if (uint64_t{length} + kBlobOffset > GetSize()) {
        ++m_writeFailureCount;
        return false;
    }
    ScopedWinMutexLock lock(*m_lock, m_lockTimeout);
    if (!lock.Acquired()) {
        ++m_writeFailureCount;
        return false;
    }
    std::memcpy(GetView() + kBlobLengthOffset, &length, sizeof length);
    if (length > 0) {
        std::memcpy(GetView() + kBlobOffset, bytes, length);
    }
    m_writeFailureCount = 0;
    return true;
}

bool CSharedMemory::WriteHead(uint64_t tick, uint64_t connectionCount)
{
    // A view smaller than the head gets nothing written and, unlike in WriteBlob, this is not
    // counted as a write failure.
    if (GetSize() < kHeadSize) {
        return false;
    }
    ScopedWinMutexLock lock(*m_lock, m_lockTimeout);
    if (!lock.Acquired()) {
        return false;
    }
    std::memcpy(GetView() + kTickOffset, &tick, sizeof tick);
    std::memcpy(GetView() + kConnectionCountOffset, &connectionCount, sizeof connectionCount);
    return true;
}

std::shared_ptr<CSharedMemory> CreateSharedMemory(const std::string& name, uint32_t size)
{
    // Returns null for a zero size or when the mapping could not be made, so callers get either a
    // usable view or nothing.
    if (size == 0) {
        return nullptr;
    }
    auto memory = std::make_shared<CSharedMemory>(name, size);
    if (memory->GetView() == nullptr) {
        return nullptr;
    }
    return memory;
}
