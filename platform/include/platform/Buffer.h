#pragma once
// The growable buffer of the media code, the programs and the platform's byte streams: an owned
// block with a size and a read offset. Holders read and advance the public fields directly; the
// block grows exactly to what is asked and never shrinks while the buffer lives.

#include "rtmp/Exception.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

template <typename T>
class CBuffer {
    static_assert(std::is_trivially_copyable_v<T>, "CBuffer holds plain samples or bytes");

public:
    T* data = nullptr;
    uint64_t capacity = 0;
    uint64_t size = 0;
    uint64_t offset = 0; // first unread element; the unread ones run up to `size`

    CBuffer() = default;

    explicit CBuffer(uint64_t n)
    {
        if (n > 0) {
            data = AllocateZeroed(n);
            capacity = n;
            size = n;
        }
    }

    CBuffer(const CBuffer&) = delete;
    CBuffer& operator=(const CBuffer&) = delete;

    CBuffer(CBuffer&& other) noexcept
        : data(std::exchange(other.data, nullptr)),
          capacity(std::exchange(other.capacity, 0)),
          size(std::exchange(other.size, 0)),
          offset(std::exchange(other.offset, 0))
    {
    }

    CBuffer& operator=(CBuffer&& other) noexcept
    {
        if (this != &other) {
            Free();
            data = std::exchange(other.data, nullptr);
            capacity = std::exchange(other.capacity, 0);
            size = std::exchange(other.size, 0);
            offset = std::exchange(other.offset, 0);
        }
        return *this;
    }

    ~CBuffer() { Free(); }

    // Sets the size to n. Growth replaces the block by n zero elements (old contents dropped);
    // otherwise the unread elements move to the start. The read offset is 0 afterwards.
    // True when the buffer holds a block.
    bool SetSize(uint64_t n)
    {
        if (n > capacity) {
            Free(); // a failed allocation below leaves an empty buffer, never a released block
            offset = 0;
            data = AllocateZeroed(n);
            capacity = n;
        } else {
            MoveUnreadToStart();
        }
        size = n;
        return data != nullptr;
    }

    // As SetSize, but growth keeps the unread elements at the start of the new block. The new
    // block is allocated before the old one is released, so a failure leaves the buffer as it was.
    bool Resize(uint64_t n)
    {
        if (n > capacity) {
            T* grown = AllocateZeroed(n);
            const uint64_t unread = UnreadCount();
            if (unread > 0) {
                std::memcpy(grown, data + offset, static_cast<size_t>(unread) * sizeof(T));
            }
            delete[] data;
            data = grown;
            capacity = n;
            offset = 0;
        } else {
            MoveUnreadToStart();
        }
        size = n;
        return data != nullptr;
    }

    // Releases the block; data, capacity and size become 0.
    void Free()
    {
        delete[] data;
        data = nullptr;
        capacity = 0;
        size = 0;
    }

    uint64_t UnreadCount() const { return size > offset ? size - offset : 0; }

private:
    static T* AllocateZeroed(uint64_t n)
    {
        if (n > SIZE_MAX / sizeof(T)) {
            NsCommon::throwOutOfMemory();
        }
        T* block = new (std::nothrow) T[static_cast<size_t>(n)]();
        if (block == nullptr) {
            NsCommon::throwOutOfMemory();
        }
        return block;
    }

    void MoveUnreadToStart()
    {
        if (offset != 0 && data != nullptr) {
            const uint64_t kept = offset < capacity ? capacity - offset : 0;
            std::memmove(data, data + std::min(offset, capacity), static_cast<size_t>(kept) * sizeof(T));
        }
        offset = 0;
    }
};
