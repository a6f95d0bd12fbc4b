#pragma once
// The body of a message being received: one malloc block that grows as chunks arrive, up to
// the message's length, and is handed over whole as a single-chunk byte buffer.

#include "rtmp/ByteBuffer.h"

#include <cstdint>
#include <memory>

class IncomingPayload {
public:
    IncomingPayload() = default;
    ~IncomingPayload() { release(); }
    IncomingPayload(const IncomingPayload&) = delete;
    IncomingPayload& operator=(const IncomingPayload&) = delete;

    // The capacity that holding `needed` bytes of a `length`-byte message grows to: the whole
    // message when it is small, else at least double the present capacity, never above length.
    uint32_t grownCapacity(uint32_t needed, uint32_t length) const;
    // Makes room for `capacity` bytes, keeping the bytes already in place. Throws "Out of Memory".
    void reserve(uint32_t capacity);
    uint32_t capacity() const { return m_capacity; }
    char* data() { return m_block; }

    // The first `length` bytes as a byte buffer that owns the block; the payload is empty after.
    std::shared_ptr<IByteBuffer> takeBuffer(uint32_t length);
    // Frees the block.
    void release();

private:
    char* m_block = nullptr;
    uint32_t m_capacity = 0;
};
