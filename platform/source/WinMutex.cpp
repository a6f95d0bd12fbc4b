/*
 * Implements a named mutex shared between processes by placing a pthread mutex in a shared-memory
 * object of that name. The creating process initialises the mutex and then sets the ready flag. An
 * opener waits for that flag, and Wait, Release and IsValid check it, so a mutex that is not ready
 * acts as invalid. A lock whose holder died is taken over and marked consistent.
 */
#include "platform/WinMutex.h"

#include "SharedObject.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

struct CWinMutex::SharedLock {
    std::atomic<uint32_t> ready; // set once the creator has initialised the mutex
    pthread_mutex_t mutex;
};

namespace {

// Together these allow about one second of waiting for the creator to set ready.
constexpr int kReadyWaitSteps = 200;
constexpr std::chrono::milliseconds kReadyWaitStep{5};

// Process-shared lets other processes use the mutex. Robust lets a waiter take over the lock when
// its holder dies. Recursive lets the holding thread lock again, needing one Release per Wait.
bool initialiseMutex(pthread_mutex_t& mutex)
{
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0) {
        return false;
    }
    const bool initialised = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
                             pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
                             pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0 &&
                             pthread_mutex_init(&mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    return initialised;
}

// Adds the milliseconds to the current time and carries any nanosecond overflow: 5.9 s plus 250 ms
// gives 6 s and 150000000 ns.
timespec deadlineAfter(uint32_t milliseconds, clockid_t clock)
{
    timespec deadline{};
    clock_gettime(clock, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

} // namespace

CWinMutex::CWinMutex(const std::string& name)
    : m_name(name), m_mapping(std::make_unique<SharedObjectMapping>(name, sizeof(SharedLock)))
{
    auto* lock = static_cast<SharedLock*>(m_mapping->View());
    if (lock == nullptr) {
        return;
    }
    if (m_mapping->IsCreatedNew()) {
        // The release store pairs with the acquire loads in Lock and in the wait loop, so an
        // opener that sees ready also sees the initialised mutex. If initialisation fails, ready
        // stays 0 and the mutex is invalid for every user.
        if (initialiseMutex(lock->mutex)) {
            lock->ready.store(1, std::memory_order_release);
        }
        return;
    }
    // Giving up leaves ready at 0. Lock checks it again on each call, so the mutex becomes usable
    // if the creator finishes later.
    for (int step = 0; step < kReadyWaitSteps && lock->ready.load(std::memory_order_acquire) == 0; ++step) {
        std::this_thread::sleep_for(kReadyWaitStep);
    }
}

CWinMutex::~CWinMutex() = default;

CWinMutex::SharedLock* CWinMutex::Lock() const
{
    auto* lock = static_cast<SharedLock*>(m_mapping->View());
    return lock != nullptr && lock->ready.load(std::memory_order_acquire) == 1 ? lock : nullptr;
}

bool CWinMutex::IsValid() const
{
    return Lock() != nullptr;
}

void CWinMutex::RemoveName()
{
    if (m_mapping) {
        m_mapping->RemoveName();
    }
}

bool CWinMutex::IsCreatedNew() const
{
    return m_mapping->IsCreatedNew();
}

bool CWinMutex::Wait(uint32_t milliseconds)
{
    SharedLock* lock = Lock();
    if (lock == nullptr) {
        return false;
    }
    int result = 0;
    // kWaitInfinite blocks with no deadline.
    if (milliseconds == kWaitInfinite) {
        result = pthread_mutex_lock(&lock->mutex);
    } else {
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer does not follow pthread_mutex_clocklock (it would then report every
        // release); its builds wait against the wall clock instead.
        const timespec deadline = deadlineAfter(milliseconds, CLOCK_REALTIME);
        result = pthread_mutex_timedlock(&lock->mutex, &deadline);
#else
        // A monotonic deadline is not moved by changes to the wall clock.
        const timespec deadline = deadlineAfter(milliseconds, CLOCK_MONOTONIC);
        result = pthread_mutex_clocklock(&lock->mutex, CLOCK_MONOTONIC, &deadline);
#endif
    }
    // Even with EOWNERDEAD, this thread now holds the mutex.
    if (result == EOWNERDEAD) {
        // The holder died with the lock; the data it guards is whole field by field.
        pthread_mutex_consistent(&lock->mutex);
        return true;
    }
    return result == 0;
}

// Fails when the mutex is invalid or when pthread_mutex_unlock refuses, as it does for a thread
// that does not hold a robust or recursive mutex.
bool CWinMutex::Release()
{
    SharedLock* lock = Lock();
    return lock != nullptr && pthread_mutex_unlock(&lock->mutex) == 0;
}

std::shared_ptr<CWinMutex> CreateWinMutex(const std::string& name)
{
    return std::make_shared<CWinMutex>(name);
}
