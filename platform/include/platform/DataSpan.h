#pragma once
// A borrowed view of bytes, and the usual ways holders move bytes through a CBuffer.

#include "platform/Buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

struct DataSpan {
    const unsigned char* data = nullptr;
    uint64_t length = 0;
};

// The unread bytes of a buffer, borrowed.
inline DataSpan UnreadSpan(const CBuffer<unsigned char>& buffer)
{
    if (buffer.data == nullptr) {
        return {};
    }
    return {buffer.data + buffer.offset, buffer.UnreadCount()};
}

// Appends `count` bytes behind the unread ones; afterwards the unread bytes start at `data`.
inline void AppendToBuffer(CBuffer<unsigned char>& buffer, const unsigned char* bytes, uint64_t count)
{
    const uint64_t unread = buffer.UnreadCount();
    buffer.Resize(unread + count);
    if (count > 0) {
        std::memcpy(buffer.data + unread, bytes, static_cast<size_t>(count));
    }
}

// Marks up to `count` unread bytes as read; never beyond the size.
inline void ConsumeFromBuffer(CBuffer<unsigned char>& buffer, uint64_t count)
{
    buffer.offset = std::min(buffer.size, buffer.offset + std::min(count, buffer.UnreadCount()));
}
