/*
 * Implements the sink that AMF writers write into. Each put first checks the running size against
 * kMaxAmfEncodedSize, even while measuring. Then it copies the bytes with memcpy when the first
 * chunk holds the whole buffer, and byte by byte through at() when it does not. Either way the
 * running offset advances. The Nesting guard counts container depth up to kMaxAmfDepth. Both
 * limits log and throw Exception(kAmfUnencodable) through refuseEncoding.
 */
#include "AmfSink.h"

#include "rtmp/Exception.h"
#include "rtmp/Logger.h"

#include <cstring>

namespace NsKelCalvane::NsAmf {

void refuseEncoding(const char* reason)
{
    SDK_LOG(NsCommon::LogError, "[amf]: Refusing to write a value: %s", reason);
    throw Exception(kAmfUnencodable);
}

AmfSink::AmfSink(const std::shared_ptr<IByteBuffer>& out) : m_out(out)
{
    if (!m_out) {
        return;
    }
    m_capacity = m_out->getSize();
    char* first = nullptr;
    unsigned firstLength = 0;
    // Direct copying needs the first chunk to hold at least the whole buffer size. Otherwise
    // m_direct stays null and every byte goes through at().
    if (m_capacity > 0 && m_out->getChunkCount() > 0 && m_out->getChunk(0, first, firstLength) >= m_capacity) {
        m_direct = first;
    }
}

uint64_t AmfSink::room() const
{
    return m_position < m_capacity ? m_capacity - m_position : 0;
}

void AmfSink::charge(uint64_t count)
{
    // The size check comes before any byte is written, and it applies when measuring too, so a
    // measurement fails exactly where the real write would. For example, position
    // kMaxAmfEncodedSize - 1 with count 2 is refused.
    if (m_position + count > kMaxAmfEncodedSize) {
        refuseEncoding("the encoding is larger than the largest message");
    }
}

void AmfSink::put(const void* data, uint32_t count)
{
    charge(count);
    if (m_out) {
        // For example, capacity 10, position 8 and count 4 give fits 2. The recursive put writes
        // those 2 bytes and moves the position to 10, and then kErrorOutOfRange is thrown.
        if (m_position + count > m_capacity) {
            // Whatever fits is written, as a byte-by-byte write would have done.
            const auto fits = static_cast<uint32_t>(room());
            put(data, fits);
            throw Exception(NsCommon::kErrorOutOfRange);
        }
        if (m_direct) {
            std::memcpy(m_direct + m_position, data, count);
        } else {
            const auto* bytes = static_cast<const char*>(data);
            for (uint32_t i = 0; i < count; ++i) {
                *m_out->at(static_cast<unsigned>(m_position + i)) = bytes[i];
            }
        }
    }
    // A measuring sink only advances the offset, so position() gives the encoded size.
    m_position += count;
}

void AmfSink::putU16(uint16_t value)
{
    const unsigned char bytes[2] = {static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
    put(bytes, 2);
}

void AmfSink::putU32(uint32_t value)
{
    const unsigned char bytes[4] = {static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
                                    static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
    put(bytes, 4);
}

void AmfSink::putDouble(double value)
{
    uint64_t bits = 0;
    // The double's bits go out as two big-endian words, high word first, which gives the IEEE 754
    // bytes in network order.
    std::memcpy(&bits, &value, sizeof bits);
    putU32(static_cast<uint32_t>(bits >> 32));
    putU32(static_cast<uint32_t>(bits));
}

AmfSink::Nesting::Nesting(AmfSink& sink) : m_sink(sink)
{
    // Depth is checked before it is raised. A refused guard throws from its constructor, so its
    // destructor never runs and the depth stays unchanged.
    if (m_sink.m_depth >= kMaxAmfDepth) {
        refuseEncoding("containers nested too deeply");
    }
    ++m_sink.m_depth;
}

} // namespace NsKelCalvane::NsAmf
