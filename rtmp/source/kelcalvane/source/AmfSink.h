#pragma once
// Where an AMF writer puts its bytes: nowhere (measuring) or a byte buffer, at a running
// offset. Enforces the writers' limits: the encoded size and the nesting depth.

#include "rtmp/Amf.h"
#include "rtmp/ByteBuffer.h"

#include <cstdint>
#include <memory>

namespace NsKelCalvane::NsAmf {

class AmfSink {
public:
    // An empty `out` measures.
    explicit AmfSink(const std::shared_ptr<IByteBuffer>& out);
    AmfSink(const AmfSink&) = delete;
    AmfSink& operator=(const AmfSink&) = delete;

    bool measuring() const { return !m_out; }
    uint32_t position() const { return static_cast<uint32_t>(m_position); }
    // Bytes left in the buffer after the running offset (0 when measuring).
    uint64_t room() const;

    void put(const void* data, uint32_t count);
    void putU8(uint8_t value) { put(&value, 1); }
    void putU16(uint16_t value);
    void putU32(uint32_t value);
    void putDouble(double value);

    // One more level of container nesting for the lifetime of the guard.
    class Nesting {
    public:
        explicit Nesting(AmfSink& sink);
        ~Nesting() { --m_sink.m_depth; }
        Nesting(const Nesting&) = delete;
        Nesting& operator=(const Nesting&) = delete;

    private:
        AmfSink& m_sink;
    };

private:
    void charge(uint64_t count);

    std::shared_ptr<IByteBuffer> m_out;
    char* m_direct = nullptr;       // the buffer's bytes when they lie in one chunk
    uint64_t m_capacity = 0;
    uint64_t m_position = 0;
    unsigned m_depth = 0;
};

// Throws Exception(kAmfUnencodable) after logging why.
[[noreturn]] void refuseEncoding(const char* reason);

} // namespace NsKelCalvane::NsAmf
