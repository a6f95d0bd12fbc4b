/*
 * Allocates the bit ring and writes bytes into it. The capacity is rounded to a power of two so
 * positions wrap with a mask, and every write refreshes the eight bytes mirrored behind the end.
 */
#include "BitStream.h"

#include "rtmp/Exception.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t kMaxCapacity = 65536;
constexpr uint32_t kMirrorBytes = 8;

uint32_t RoundUpToPowerOfTwo(uint32_t requested)
{
    uint32_t capacity = 1;
    // Doubling stops at 65536, so larger requests are capped; 1000 becomes 1024, and 3 becomes 4
    // and then 8 through the max below.
    while (capacity < requested && capacity < kMaxCapacity) {
        capacity <<= 1;
    }
    return std::max<uint32_t>(capacity, kMirrorBytes);
}

} // namespace

CBitStream::CBitStream(uint32_t requestedBytes)
    : m_capacity(RoundUpToPowerOfTwo(requestedBytes)),
      m_mask(m_capacity - 1),
      m_buffer(new (std::nothrow) uint8_t[m_capacity + kMirrorBytes]())
{
    if (!m_buffer) {
        NsCommon::throwOutOfMemory();
    }
}

void CBitStream::Reset()
{
    m_readBit = 0;
    m_writeByte = 0;
    m_endOfInput = false;
}

uint32_t CBitStream::Write(const uint8_t* bytes, uint32_t count)
{
    if (m_readBit > m_writeByte * 8) {
        // A reader ran past the written bytes; new bytes continue from where it stands.
        m_writeByte = (m_readBit + 7) / 8;
    }
    const uint32_t taken = std::min(count, FreeBytes());
    CopyIn(bytes, taken);
    return taken;
}

void CBitStream::WriteDroppingOldest(const uint8_t* bytes, uint32_t count)
{
    count = std::min(count, m_capacity);
    if (m_readBit > m_writeByte * 8) {
        m_writeByte = (m_readBit + 7) / 8;
    }
    // Bits whose bytes this write overwrites are skipped: with capacity 16, writing 6 bytes at
    // byte 14 moves the read position to at least byte 4, bit 32.
    const uint64_t oldestKept = (m_writeByte + count > m_capacity) ? (m_writeByte + count - m_capacity) * 8 : 0;
    m_readBit = std::max(m_readBit, oldestKept);
    CopyIn(bytes, count);
}

void CBitStream::CopyIn(const uint8_t* bytes, uint32_t count)
{
    uint32_t at = static_cast<uint32_t>(m_writeByte & m_mask);
    uint32_t left = count;
    while (left > 0) {
        // Each piece stops at the physical end, and a write never exceeds the capacity, so it
        // splits into at most two copies.
        const uint32_t piece = std::min(left, m_capacity - at);
        std::memcpy(m_buffer.get() + at, bytes, piece);
        bytes += piece;
        left -= piece;
        at = (at + piece) & m_mask;
    }
    // Copying the first eight bytes past the end lets PeekWord read eight bytes from any offset
    // without wrapping.
    std::memcpy(m_buffer.get() + m_capacity, m_buffer.get(), kMirrorBytes);
    m_writeByte += count;
}
