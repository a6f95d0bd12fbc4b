#pragma once
// A ring of bytes read as bits, most significant bit first. Positions are absolute bit counts
// since the last Reset, so a reader can step back to any position whose bytes are still in the
// ring. The capacity is a power of two; the first eight bytes are mirrored behind the end so a
// read of up to 32 bits never has to wrap.

#include <cstdint>
#include <cstring>
#include <memory>

class CBitStream {
public:
    // The capacity is the smallest power of two not below `requestedBytes`, at most 65536.
    explicit CBitStream(uint32_t requestedBytes);
    virtual ~CBitStream() = default;

    CBitStream(const CBitStream&) = delete;
    CBitStream& operator=(const CBitStream&) = delete;

    // Empties the ring: positions, counters and the end-of-input mark go back to 0.
    virtual void Reset();

    uint32_t CapacityBytes() const { return m_capacity; }

    // Bits written and not yet read.
    uint64_t AvailableBits() const
    {
        const uint64_t written = m_writeByte * 8;
        return written > m_readBit ? written - m_readBit : 0;
    }

    // Bytes that can be written without overwriting unread ones.
    uint32_t FreeBytes() const
    {
        return static_cast<uint32_t>((uint64_t{m_capacity} * 8 - AvailableBits()) / 8);
    }

    // Copies up to `count` bytes into the ring, no more than FreeBytes(); answers how many.
    uint32_t Write(const uint8_t* bytes, uint32_t count);

    // Writes all `count` bytes (at most the capacity), dropping the oldest bytes to make room.
    void WriteDroppingOldest(const uint8_t* bytes, uint32_t count);

    // The next `count` bits (0 to 32) without consuming them. Reading beyond what was written
    // answers whatever the ring holds there; it never leaves the ring.
    uint32_t PeekBits(uint32_t count) const
    {
        if (count == 0) {
            return 0;
        }
        return static_cast<uint32_t>(PeekWord() >> (64 - count));
    }

    // The next 57 or more bits, aligned to the top of the word.
    uint64_t PeekWord() const
    {
        uint64_t word = 0;
        std::memcpy(&word, m_buffer.get() + ((m_readBit >> 3) & m_mask), sizeof(word));
        return __builtin_bswap64(word) << (m_readBit & 7);
    }

    uint32_t ReadBits(uint32_t count)
    {
        const uint32_t value = PeekBits(count);
        m_readBit += count;
        return value;
    }

    void SkipBits(uint64_t count) { m_readBit += count; }

    uint64_t ReadPosition() const { return m_readBit; }
    void SetReadPosition(uint64_t bit) { m_readBit = bit; }

    // Bytes written since the last Reset.
    uint64_t WrittenBytes() const { return m_writeByte; }

    bool EndOfInput() const { return m_endOfInput; }
    void SetEndOfInput() { m_endOfInput = true; }

private:
    void CopyIn(const uint8_t* bytes, uint32_t count);

    uint32_t m_capacity;
    uint32_t m_mask;
    std::unique_ptr<uint8_t[]> m_buffer; // m_capacity bytes plus the 8-byte mirror
    uint64_t m_readBit = 0;
    uint64_t m_writeByte = 0;
    bool m_endOfInput = false;
};
