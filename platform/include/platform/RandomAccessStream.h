#pragma once
// A growable byte buffer with one write position (which appends and is the stream's size) and
// one read position (which consumes). Multi-byte integers are big-endian both ways. Bytes
// between the write position and the capacity are always zero; the readers are bounded by
// the capacity, so callers test GetRemaining before they parse. Blocks come from the C heap.

#include "platform/Buffer.h"

#include <cstdint>
#include <memory>

class CRandomAccessStream {
public:
    explicit CRandomAccessStream(uint32_t initialCapacity = 0);
    CRandomAccessStream(const CRandomAccessStream&) = delete;
    CRandomAccessStream& operator=(const CRandomAccessStream&) = delete;
    CRandomAccessStream(CRandomAccessStream&& other) noexcept;
    CRandomAccessStream& operator=(CRandomAccessStream&& other) noexcept;
    virtual ~CRandomAccessStream();

    // Makes room for n bytes after the write position (as PutBytes would grow); unless
    // keepPosition, the write position then advances over them as they stand in the block.
    virtual void Reserve(uint32_t n, bool keepPosition);

    // n = 0: a first block of 100 bytes, or twice the capacity; n > 0: the capacity plus n.
    // A capacity beyond 4 GiB throws std::length_error.
    void Grow(uint32_t n);
    // Capacity below n: a new zeroed block of exactly n bytes. Write position 0 either way.
    void ResetWithCapacity(uint32_t n);
    // Write position n; growth (by n) leaves the first n bytes zero, otherwise they stay.
    void Resize(uint32_t n);
    // Sets every byte of the capacity to 0; the positions stay.
    void ZeroFill();
    // Hands the block (free() it) to the caller; `length` is the capacity. The stream is
    // left empty.
    uint8_t* Detach(uint32_t& length);

    CRandomAccessStream& PutByte(uint8_t value);
    CRandomAccessStream& PutUInt16BE(uint16_t value);
    CRandomAccessStream& PutUInt32BE(uint32_t value);
    CRandomAccessStream& PutBytes(const void* bytes, uint32_t n);
    CRandomAccessStream& PutString(const char* text);
    CRandomAccessStream& AppendBuffer(const CBuffer<unsigned char>& buffer);
    // Overwrites 4 written bytes at `position`; nothing when they are not all written.
    CRandomAccessStream& PutUInt32BEAt(uint32_t value, uint32_t position);

    uint8_t ReadByte();
    CRandomAccessStream& ReadByte(uint8_t& value);
    uint32_t ReadUInt32BE();
    CRandomAccessStream& ReadUInt32BE(uint32_t& value);
    bool ReadBytes(void* destination, uint32_t n);
    // Appends n bytes from here to `other`.
    bool ReadInto(CRandomAccessStream& other, uint32_t n);

    uint8_t* GetData() const { return m_buffer; }
    uint32_t GetSize() const { return m_writePosition; }
    uint32_t GetCapacity() const { return m_capacity; }
    uint32_t GetReadPosition() const { return m_readPosition; }
    // Written bytes not yet read; 0 once the reader went past the written bytes.
    uint32_t GetRemaining() const;

private:
    void MakeRoom(uint64_t count);
    void ReallocateTo(uint32_t capacity);
    bool CanRead(uint64_t count) const;

    uint8_t* m_buffer = nullptr;
    uint32_t m_capacity = 0;
    uint32_t m_writePosition = 0;
    uint32_t m_readPosition = 0;
};

// The capacity a stream grows to when `count` bytes are written at `writePosition` and do not
// fit: twice `capacity` when that is enough, else `capacity` plus `count`; either is capped at
// 4 GiB - 1. Only a stream that needs more than that throws std::length_error.
uint32_t GrownStreamCapacity(uint32_t capacity, uint32_t writePosition, uint64_t count);

// A shared stream of capacity 0.
std::shared_ptr<CRandomAccessStream> CreateRandomAccessStream();
