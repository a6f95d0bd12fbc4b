#pragma once
// One outgoing WebSocket message waiting in a client session: its bytes, the time stamp
// (steady-clock ns) its sender gave it, and whether it is a decoder configuration, which
// CPacketQueue's drop rules keep. Moved, never copied: a media frame is built in place and handed
// on to the session as it is.

#include <cstdint>
#include <cstring>
#include <memory>

namespace NsBridge {

struct QueuedPacket {
    std::unique_ptr<uint8_t[]> buffer;
    uint32_t length = 0;
    int64_t timestamp = 0;
    bool decoderConfiguration = false; // the frame, or a piece of it, carries a decoder configuration

    QueuedPacket() = default;
    // `size` bytes for the caller to fill.
    QueuedPacket(uint32_t size, int64_t time)
        : buffer(std::make_unique_for_overwrite<uint8_t[]>(size)), length(size), timestamp(time)
    {
    }
    QueuedPacket(const void* bytes, uint32_t size, int64_t time)
        : buffer(std::make_unique_for_overwrite<uint8_t[]>(size)), length(size), timestamp(time)
    {
        if (size > 0) {
            std::memcpy(buffer.get(), bytes, size);
        }
    }
    QueuedPacket(QueuedPacket&&) noexcept = default;
    QueuedPacket& operator=(QueuedPacket&&) noexcept = default;
    QueuedPacket(const QueuedPacket&) = delete;
    QueuedPacket& operator=(const QueuedPacket&) = delete;

    uint8_t FrameType() const { return length > 0 ? buffer[0] : 0; }
};

} // namespace NsBridge
