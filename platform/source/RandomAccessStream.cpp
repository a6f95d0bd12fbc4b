/*
 * Implements a growable byte buffer with separate write and read positions. Put methods append at
 * the write position, with the integer forms written most significant byte first, and Read methods
 * copy out from the read position. Appends grow the block through MakeRoom and ReallocateTo, which
 * copies only the bytes before the write position into a fresh zeroed block, so bytes past it read
 * as zero after growth. Sizes are held in 32 bits: a request that would take the data past
 * UINT32_MAX throws std::length_error, and allocation failures go through
 * NsCommon::throwOutOfMemory.
 */
#include "platform/RandomAccessStream.h"

#include "rtmp/Exception.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace {

// Capacity that Grow(0) gives a stream with no block yet.
constexpr uint32_t kFirstBlock = 100;

// calloc makes every new block start as zero bytes; a null result is turned into the out-of-memory
// exception, and callers rely on that instead of checking for null.
uint8_t* allocateZeroed(uint32_t size)
{
    auto* block = static_cast<uint8_t*>(std::calloc(size, 1));
    if (block == nullptr) {
        NsCommon::throwOutOfMemory();
    }
    return block;
}

// Narrows a 64-bit size to 32 bits and throws std::length_error above UINT32_MAX, so 4294967295
// passes and 4294967296 throws.
uint32_t checkedCapacity(uint64_t capacity)
{
    if (capacity > UINT32_MAX) {
        throw std::length_error("byte stream would grow past 4 GiB");
    }
    return static_cast<uint32_t>(capacity);
}

} // namespace

// A zero initial capacity allocates nothing; the first append or Grow call creates the block.
CRandomAccessStream::CRandomAccessStream(uint32_t initialCapacity)
{
    if (initialCapacity > 0) {
        m_buffer = allocateZeroed(initialCapacity);
        m_capacity = initialCapacity;
    }
}

// Leaves the source with a null buffer and zero positions, so its destructor frees nothing.
CRandomAccessStream::CRandomAccessStream(CRandomAccessStream&& other) noexcept
    : m_buffer(std::exchange(other.m_buffer, nullptr)),
      m_capacity(std::exchange(other.m_capacity, 0)),
      m_writePosition(std::exchange(other.m_writePosition, 0)),
      m_readPosition(std::exchange(other.m_readPosition, 0))
{
}

CRandomAccessStream& CRandomAccessStream::operator=(CRandomAccessStream&& other) noexcept
{
    // Without the self-check, a self-move would free the buffer it then takes back.
    if (this != &other) {
        std::free(m_buffer);
        m_buffer = std::exchange(other.m_buffer, nullptr);
        m_capacity = std::exchange(other.m_capacity, 0);
        m_writePosition = std::exchange(other.m_writePosition, 0);
        m_readPosition = std::exchange(other.m_readPosition, 0);
    }
    return *this;
}

CRandomAccessStream::~CRandomAccessStream()
{
    std::free(m_buffer);
}

// With n == 0 the capacity doubles (100 becomes 200), and an empty stream gets kFirstBlock
// instead. Any other n adds n to the capacity rather than growing to n, so Grow(50) on capacity
// 100 gives 150.
void CRandomAccessStream::Grow(uint32_t n)
{
    if (n == 0 && m_capacity == 0) {
        m_buffer = allocateZeroed(kFirstBlock);
        m_capacity = kFirstBlock;
        return;
    }
    ReallocateTo(checkedCapacity(n == 0 ? uint64_t{m_capacity} * 2 : uint64_t{m_capacity} + n));
}

// The old block is freed only after the copy, so if the allocation throws the stream is left
// unchanged.
void CRandomAccessStream::ReallocateTo(uint32_t capacity)
{
    uint8_t* grown = allocateZeroed(capacity);
    if (m_writePosition > 0) {
        std::memcpy(grown, m_buffer, m_writePosition);
    }
    std::free(m_buffer);
    m_buffer = grown;
    m_capacity = capacity;
}

// Throws when the written data plus count would pass UINT32_MAX. Otherwise the capacity doubles
// when it alone exceeds count and grows by count when it does not, capped at UINT32_MAX. Either
// way the result covers the write position plus count. For example, capacity 100 and count 20 give
// 200, capacity 100 and count 300 give 400, and capacity 0 and count 50 give 50.
uint32_t GrownStreamCapacity(uint32_t capacity, uint32_t writePosition, uint64_t count)
{
    checkedCapacity(uint64_t{writePosition} + count);
    const uint64_t step = capacity > count ? uint64_t{capacity} * 2 : uint64_t{capacity} + count;
    return static_cast<uint32_t>(std::min<uint64_t>(step, UINT32_MAX));
}

// The sum is taken in 64 bits, so a large count cannot wrap around and pass the check.
void CRandomAccessStream::MakeRoom(uint64_t count)
{
    if (m_writePosition + count <= m_capacity) {
        return;
    }
    ReallocateTo(GrownStreamCapacity(m_capacity, m_writePosition, count));
}

// Unless keepPosition is set, the write position also moves past the n bytes, leaving a gap the
// caller can fill later, for example with PutUInt32BEAt.
void CRandomAccessStream::Reserve(uint32_t n, bool keepPosition)
{
    MakeRoom(n);
    if (!keepPosition) {
        m_writePosition += n;
    }
}

// A block that is already large enough is kept with its old bytes, and only the write position
// goes back to zero; the read position is not touched. A smaller block is dropped before the new
// one is allocated, so a failed allocation leaves an empty stream.
void CRandomAccessStream::ResetWithCapacity(uint32_t n)
{
    if (m_capacity < n) {
        std::free(m_buffer);
        m_buffer = nullptr;
        m_capacity = 0;
        m_buffer = allocateZeroed(n);
        m_capacity = n;
    }
    m_writePosition = 0;
}

// The write position is zeroed before Grow so that ReallocateTo copies nothing, which means
// growing discards the old contents. Grow(n) adds n, so capacity 100 resized to 150 becomes 250.
void CRandomAccessStream::Resize(uint32_t n)
{
    m_writePosition = 0;
    if (n > m_capacity) {
        Grow(n);
    }
    m_writePosition = n;
}

// Clears the whole capacity but leaves both positions as they are.
void CRandomAccessStream::ZeroFill()
{
    if (m_buffer != nullptr) {
        std::memset(m_buffer, 0, m_capacity);
    }
}

// Hands the calloc'd block to the caller, who must release it with free. length is set to the
// capacity, not the written count, and the stream is left empty.
uint8_t* CRandomAccessStream::Detach(uint32_t& length)
{
    length = m_capacity;
    uint8_t* block = std::exchange(m_buffer, nullptr);
    m_capacity = 0;
    m_writePosition = 0;
    m_readPosition = 0;
    return block;
}

CRandomAccessStream& CRandomAccessStream::PutByte(uint8_t value)
{
    return PutBytes(&value, 1);
}

CRandomAccessStream& CRandomAccessStream::PutUInt16BE(uint16_t value)
{
    // For example, 0x1234 is written as 0x12 and then 0x34.
    const uint8_t bytes[] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    return PutBytes(bytes, sizeof bytes);
}

CRandomAccessStream& CRandomAccessStream::PutUInt32BE(uint32_t value)
{
    const uint8_t bytes[] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                             static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    return PutBytes(bytes, sizeof bytes);
}

CRandomAccessStream& CRandomAccessStream::PutBytes(const void* bytes, uint32_t n)
{
    // A zero count returns before MakeRoom, so an empty stream stays unallocated.
    if (n == 0) {
        return *this;
    }
    MakeRoom(n);
    std::memcpy(m_buffer + m_writePosition, bytes, n);
    m_writePosition += n;
    return *this;
}

CRandomAccessStream& CRandomAccessStream::PutString(const char* text)
{
    // The strlen result goes through the 4 GiB check; the terminating NUL is not written.
    return PutBytes(text, checkedCapacity(std::strlen(text)));
}

CRandomAccessStream& CRandomAccessStream::AppendBuffer(const CBuffer<unsigned char>& buffer)
{
    // Copies only the unread part of buffer, which starts at its offset.
    const uint64_t unread = buffer.UnreadCount();
    if (unread == 0 || buffer.data == nullptr) {
        return *this;
    }
    return PutBytes(buffer.data + buffer.offset, checkedCapacity(unread));
}

CRandomAccessStream& CRandomAccessStream::PutUInt32BEAt(uint32_t value, uint32_t position)
{
    // Patches four bytes that were already written, such as a length reserved earlier. If any of
    // the four bytes is not below the write position, the call does nothing and reports no error.
    if (uint64_t{position} + 4 <= m_writePosition) {
        m_buffer[position] = static_cast<uint8_t>(value >> 24);
        m_buffer[position + 1] = static_cast<uint8_t>(value >> 16);
        m_buffer[position + 2] = static_cast<uint8_t>(value >> 8);
        m_buffer[position + 3] = static_cast<uint8_t>(value);
    }
    return *this;
}

bool CRandomAccessStream::CanRead(uint64_t count) const
{
    // The check is done in 64 bits against the capacity.
    return uint64_t{m_readPosition} + count <= m_capacity;
}

uint8_t CRandomAccessStream::ReadByte()
{
    uint8_t value = 0;
    ReadByte(value);
    return value;
}

CRandomAccessStream& CRandomAccessStream::ReadByte(uint8_t& value)
{
    value = 0;
    ReadBytes(&value, 1);
    return *this;
}

uint32_t CRandomAccessStream::ReadUInt32BE()
{
    uint32_t value = 0;
    ReadUInt32BE(value);
    return value;
}

// On a short read, value stays 0 and the read position does not move.
CRandomAccessStream& CRandomAccessStream::ReadUInt32BE(uint32_t& value)
{
    uint8_t bytes[4] = {};
    value = 0;
    if (ReadBytes(bytes, sizeof bytes)) {
        value = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
    }
    return *this;
}

// When n bytes are not available, nothing is copied and the read position stays where it is.
bool CRandomAccessStream::ReadBytes(void* destination, uint32_t n)
{
    if (!CanRead(n)) {
        return false;
    }
    if (n > 0) {
        std::memcpy(destination, m_buffer + m_readPosition, n);
        m_readPosition += n;
    }
    return true;
}

// Moves n bytes from this stream's read position to the other stream's write position, growing the
// other stream as needed.
bool CRandomAccessStream::ReadInto(CRandomAccessStream& other, uint32_t n)
{
    if (!CanRead(n)) {
        return false;
    }
    if (n > 0) {
        other.PutBytes(m_buffer + m_readPosition, n);
        m_readPosition += n;
    }
    return true;
}

uint32_t CRandomAccessStream::GetRemaining() const
{
    // Written bytes not yet read; 0 when the read position has passed the write position.
    return m_writePosition > m_readPosition ? m_writePosition - m_readPosition : 0;
}

std::shared_ptr<CRandomAccessStream> CreateRandomAccessStream()
{
    // The stream starts with no block. A bad_alloc from make_shared is reported through the same
    // out-of-memory path as a failed calloc.
    try {
        return std::make_shared<CRandomAccessStream>(0);
    } catch (const std::bad_alloc&) {
        NsCommon::throwOutOfMemory();
    }
}
