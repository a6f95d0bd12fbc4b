#pragma once
// The SDK's recursive lock and its scoped holder.

#include <memory>
#include <mutex>

class IMutex {
public:
    virtual void lock() = 0;
    virtual void unlock() = 0;
    virtual ~IMutex() = default;
};

class Mutex final : public IMutex {
public:
    void lock() override { m_mutex.lock(); }
    void unlock() override { m_mutex.unlock(); }

private:
    std::recursive_mutex m_mutex;
};

class Synchronizer {
public:
    static std::shared_ptr<IMutex> NewMutex();
    // An unowned lock; the caller deletes it.
    static IMutex* NewRawMutex();
};

// Holds `mutex` for the lifetime of the scope, also when the scope is left by an exception.
class ScopedMutexLock {
public:
    explicit ScopedMutexLock(const std::shared_ptr<IMutex>& mutex) : m_mutex(mutex.get()) { m_mutex->lock(); }
    explicit ScopedMutexLock(IMutex& mutex) : m_mutex(&mutex) { m_mutex->lock(); }
    ~ScopedMutexLock() { m_mutex->unlock(); }

    ScopedMutexLock(const ScopedMutexLock&) = delete;
    ScopedMutexLock& operator=(const ScopedMutexLock&) = delete;

private:
    IMutex* m_mutex;
};
