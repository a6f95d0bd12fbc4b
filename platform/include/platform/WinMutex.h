#pragma once
// A lock that two processes share by name ("<id>_lock"): a robust process-shared mutex in a
// shared-memory object of this user. The holder's thread releases it; the owner may take it
// again. A lock whose holder died is made consistent and counts as taken.

#include "platform/Waitable.h"

#include <memory>
#include <string>

class SharedObjectMapping;

class CWinMutex : public IWaitable {
public:
    // Creates the named lock or opens the existing one; an empty name gives a lock of this
    // process only.
    explicit CWinMutex(const std::string& name);
    ~CWinMutex() override;

    bool IsValid() const override;
    // Takes the lock within `milliseconds`.
    bool Wait(uint32_t milliseconds) override;
    // No descriptor: a lock is waited on alone.
    int GetHandle() const override { return -1; }
    bool Release();
    // The lock did not exist before this object made it.
    bool IsCreatedNew() const;
    // The creator removes the name; whoever has the lock open keeps it.
    void RemoveName();

private:
    struct SharedLock;
    SharedLock* Lock() const;

    std::string m_name;
    std::unique_ptr<SharedObjectMapping> m_mapping;
};

std::shared_ptr<CWinMutex> CreateWinMutex(const std::string& name);

// Holds the lock for a scope when it could be taken in time.
class ScopedWinMutexLock {
public:
    ScopedWinMutexLock(CWinMutex& mutex, uint32_t milliseconds) : m_mutex(mutex), m_acquired(mutex.Wait(milliseconds)) {}
    ScopedWinMutexLock(const ScopedWinMutexLock&) = delete;
    ScopedWinMutexLock& operator=(const ScopedWinMutexLock&) = delete;
    ~ScopedWinMutexLock()
    {
        if (m_acquired) {
            m_mutex.Release();
        }
    }
    bool Acquired() const { return m_acquired; }

private:
    CWinMutex& m_mutex;
    bool m_acquired;
};
