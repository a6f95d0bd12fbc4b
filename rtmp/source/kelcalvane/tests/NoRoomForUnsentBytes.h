#pragma once
// For a test: the process-wide bound on unsent bytes lowered to nothing, so that every
// connection of the process refuses calls, commands, media and shared-object messages (protocol
// control answers still go) until it is lifted or the guard goes. Tests of one binary run one
// after another, so no other test sees it.

#include "rtmp/MessageScheduler.h"

#include <cstdint>

namespace NsTest {

class NoRoomForUnsentBytes {
public:
    NoRoomForUnsentBytes() : m_saved(getMaxUnsentBytesPerProcess()) { setMaxUnsentBytesPerProcess(0); }
    ~NoRoomForUnsentBytes() { lift(); }
    NoRoomForUnsentBytes(const NoRoomForUnsentBytes&) = delete;
    NoRoomForUnsentBytes& operator=(const NoRoomForUnsentBytes&) = delete;

    void lift() { setMaxUnsentBytesPerProcess(m_saved); }

private:
    uint64_t m_saved;
};

} // namespace NsTest
