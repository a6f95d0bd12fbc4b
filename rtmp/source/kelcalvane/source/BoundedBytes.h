#pragma once
// Read-only, bounds-checked access to a run of bytes in memory, and the contiguous bytes of a
// byte buffer. A read that reaches past the end throws Exception(0), as the buffer itself does.

#include "rtmp/ByteBuffer.h"
#include "rtmp/Exception.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace NsKelCalvane {

class BoundedBytes {
public:
    BoundedBytes() = default;
    BoundedBytes(const unsigned char* data, uint32_t size) : m_data(data), m_size(size) {}

    uint32_t size() const { return m_size; }
    const unsigned char* data() const { return m_data; }

    bool has(uint64_t offset, uint64_t count) const { return offset + count <= m_size; }
    void require(uint64_t offset, uint64_t count) const
    {
        if (!has(offset, count)) {
            throw Exception(NsCommon::kErrorOutOfRange);
        }
    }

    // The bytes from `offset` to the end; an offset past the end throws.
    BoundedBytes from(uint64_t offset) const
    {
        require(offset, 0);
        return {m_data + offset, static_cast<uint32_t>(m_size - offset)};
    }
    // `count` bytes from `offset`; throws when they are not all there.
    BoundedBytes window(uint64_t offset, uint64_t count) const
    {
        require(offset, count);
        return {m_data + offset, static_cast<uint32_t>(count)};
    }

    uint8_t u8(uint32_t offset) const
    {
        require(offset, 1);
        return m_data[offset];
    }
    uint16_t u16(uint32_t offset) const
    {
        require(offset, 2);
        return static_cast<uint16_t>((m_data[offset] << 8) | m_data[offset + 1]);
    }
    uint32_t u32(uint32_t offset) const
    {
        require(offset, 4);
        return (static_cast<uint32_t>(m_data[offset]) << 24) | (static_cast<uint32_t>(m_data[offset + 1]) << 16) |
               (static_cast<uint32_t>(m_data[offset + 2]) << 8) | m_data[offset + 3];
    }
    double f64(uint32_t offset) const
    {
        require(offset, 8);
        const uint64_t bits = (static_cast<uint64_t>(u32(offset)) << 32) | u32(offset + 4);
        double value = 0;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    // `count` bytes from `offset` as text that ends at its first zero byte.
    std::string text(uint32_t offset, uint32_t count) const
    {
        require(offset, count);
        const auto* begin = reinterpret_cast<const char*>(m_data + offset);
        return std::string(begin, strnlen(begin, count));
    }

private:
    const unsigned char* m_data = nullptr;
    uint32_t m_size = 0;
};

// The unread bytes of a buffer (or view) as one run: in place when they lie in one chunk,
// otherwise copied once. Keeps the buffer alive while it is used.
class BufferBytes {
public:
    explicit BufferBytes(const std::shared_ptr<IByteBuffer>& buffer);
    BufferBytes(const BufferBytes&) = delete;
    BufferBytes& operator=(const BufferBytes&) = delete;

    const BoundedBytes& bytes() const { return m_bytes; }

private:
    std::shared_ptr<IByteBuffer> m_buffer;
    std::vector<unsigned char> m_copy;
    BoundedBytes m_bytes;
};

} // namespace NsKelCalvane
