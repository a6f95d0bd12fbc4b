// Events, threads and atomics of the Platform statics.

#include "rtmp/Exception.h"
#include "rtmp/Logger.h"
#include "rtmp/Platform.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace {

// An auto-reset event: a set wakes one waiter and is consumed by it; several sets before
// one wait give one wake-up.
struct AutoResetEvent {
    std::mutex mutex;
    std::condition_variable signalled;
    // Stays true from a set until one wait consumes it, so a set made before anyone waits is not
    // lost.
    bool set = false;
};

AutoResetEvent* eventOf(Platform::Handle handle)
{
    return static_cast<AutoResetEvent*>(static_cast<void*>(handle));
}

// Keeps the thread's id next to the std::thread so JoinThread can tell whether it is being called
// from that same thread.
struct ThreadRecord {
    std::thread thread;
    std::thread::id id;
};

ThreadRecord* threadOf(Platform::Handle handle)
{
    return static_cast<ThreadRecord*>(static_cast<void*>(handle));
}

// An exception escaping a std::thread's function would call std::terminate, so each kind is
// caught, logged, and the thread then ends normally. The unsigned result of start is discarded.
void runThreadBody(unsigned (*start)(void*), void* argument)
{
    try {
        start(argument);
    } catch (Exception& e) {
        SDK_LOG(NsCommon::LogError, "[Platform]: Thread ended by exception %d", e.getCode());
    } catch (const char* text) {
        SDK_LOG(NsCommon::LogError, "[Platform]: Thread ended by exception %s", text);
    } catch (std::exception& e) {
        SDK_LOG(NsCommon::LogError, "[Platform]: Thread ended by exception %s", e.what());
    } catch (...) {
        SDK_LOG(NsCommon::LogError, "[Platform]: Thread ended by an unknown exception");
    }
}

} // namespace

// std::atomic_ref makes only this access atomic. Concurrent accesses to the same int must also be
// atomic, and the int must meet atomic_ref's alignment requirement.
void Platform::Atomic::AtomicIncrement(int* value)
{
    std::atomic_ref<int>(*value).fetch_add(1);
}

void Platform::Atomic::AtomicDecrement(int* value)
{
    std::atomic_ref<int>(*value).fetch_sub(1);
}

Platform::Handle Platform::Event::CreateEvt()
{
    auto* event = new (std::nothrow) AutoResetEvent();
    // The second argument records whether allocation succeeded. A failed create therefore gives a
    // handle that the other event calls reject through !event.
    return Handle(event, event != nullptr);
}

void Platform::Event::SetEvent(Handle event)
{
    if (!event) {
        return;
    }
    AutoResetEvent* e = eventOf(event);
    {
        std::lock_guard<std::mutex> lock(e->mutex);
        e->set = true;
    }
    // Notifies after releasing the lock; a waiter woken in between still reads set under the
    // mutex. Each set wakes at most one waiter.
    e->signalled.notify_one();
}

void Platform::Event::ResetEvent(Handle event)
{
    if (!event) {
        return;
    }
    AutoResetEvent* e = eventOf(event);
    std::lock_guard<std::mutex> lock(e->mutex);
    e->set = false;
}

void Platform::Event::Close(Handle event)
{
    if (!event) {
        return;
    }
    delete eventOf(event);
}

void Platform::Event::WaitForEvent(Handle event, unsigned milliseconds)
{
    WaitForEventSignalled(event, milliseconds);
}

bool Platform::Event::WaitForEventSignalled(Handle event, unsigned milliseconds)
{
    if (!event) {
        return false;
    }
    AutoResetEvent* e = eventOf(event);
    std::unique_lock<std::mutex> lock(e->mutex);
    // 0xFFFFFFFF means wait with no timeout. The predicate makes an already-set event return at
    // once and absorbs spurious wake-ups. A timeout with set still false returns false and leaves
    // the flag alone.
    if (milliseconds == 0xFFFFFFFFu) {
        e->signalled.wait(lock, [e] { return e->set; });
    } else if (!e->signalled.wait_for(lock, std::chrono::milliseconds(milliseconds), [e] { return e->set; })) {
        return false;
    }
    // Clearing the flag here makes the event auto-reset: a second waiter sleeps until the next
    // set.
    e->set = false;
    return true;
}

Platform::Handle Platform::Threading::CreateThread(unsigned (*start)(void*), void* argument)
{
    auto* record = new (std::nothrow) ThreadRecord();
    if (record == nullptr) {
        return Handle();
    }
    try {
        // std::thread's constructor throws std::system_error when the thread cannot start. In that
        // case the record is freed and an empty Handle is returned.
        record->thread = std::thread(runThreadBody, start, argument);
        record->id = record->thread.get_id();
    } catch (const std::system_error&) {
        delete record;
        return Handle();
    }
    return Handle(record, true);
}

void Platform::Threading::JoinThread(Handle thread)
{
    if (!thread) {
        return;
    }
    ThreadRecord* record = threadOf(thread);
    // Joining from the thread itself would throw std::system_error, and a joined thread is no
    // longer joinable. In both cases the call returns without waiting.
    if (!record->thread.joinable() || record->id == std::this_thread::get_id()) {
        return;
    }
    record->thread.join();
}

void Platform::Threading::Close(Handle thread)
{
    if (!thread) {
        return;
    }
    ThreadRecord* record = threadOf(thread);
    // Destroying a joinable std::thread calls std::terminate. A thread not yet joined is therefore
    // detached, and keeps running after its record is deleted.
    if (record->thread.joinable()) {
        record->thread.detach();
    }
    delete record;
}

void Platform::Sleep(unsigned milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

unsigned Platform::GetTime()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Milliseconds of CLOCK_MONOTONIC, truncated to 32 bits, so the value wraps about every 49.7
    // days (2^32 ms). Intervals should be taken as unsigned differences.
    const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<unsigned>(ms);
}
