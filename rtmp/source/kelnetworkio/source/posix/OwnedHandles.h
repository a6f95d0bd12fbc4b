#pragma once
// Owners of the Platform event and thread handles.

#include "rtmp/Platform.h"

#include <utility>

// An unnamed auto-reset event, closed with the owner.
class OwnedEvent {
public:
    OwnedEvent() : m_handle(Platform::Event::CreateEvt()) {}
    ~OwnedEvent() { Platform::Event::Close(m_handle); }
    OwnedEvent(const OwnedEvent&) = delete;
    OwnedEvent& operator=(const OwnedEvent&) = delete;

    bool valid() const { return static_cast<bool>(m_handle); }
    void set() { Platform::Event::SetEvent(m_handle); }
    void wait() { Platform::Event::WaitForEvent(m_handle, 0xFFFFFFFFu); }
    bool wait(unsigned milliseconds) { return Platform::Event::WaitForEventSignalled(m_handle, milliseconds); }

private:
    Platform::Handle m_handle;
};

// A thread; released on destruction (a thread that was not joined runs on detached).
class OwnedThread {
public:
    OwnedThread() = default;
    explicit OwnedThread(Platform::Handle handle) : m_handle(handle) {}
    ~OwnedThread() { Platform::Threading::Close(m_handle); }
    OwnedThread(OwnedThread&& other) noexcept : m_handle(std::exchange(other.m_handle, Platform::Handle())) {}
    OwnedThread& operator=(OwnedThread&& other) noexcept
    {
        if (this != &other) {
            Platform::Threading::Close(m_handle);
            m_handle = std::exchange(other.m_handle, Platform::Handle());
        }
        return *this;
    }
    OwnedThread(const OwnedThread&) = delete;
    OwnedThread& operator=(const OwnedThread&) = delete;

    explicit operator bool() const { return static_cast<bool>(m_handle); }
    // Waits for the thread to end; the calling thread itself is never waited for.
    void join() { Platform::Threading::JoinThread(m_handle); }

private:
    Platform::Handle m_handle;
};
