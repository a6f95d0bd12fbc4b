// The fields of the 11-byte FLV-tag style header at the start of a serialised message.

#include "rtmp/MessageHelpers.h"

namespace NsKelCalvane {

namespace {

// Returned when the buffer is null or ends before the requested field does.
constexpr uint32_t kTooShort = 0xFFFFFFFFu;

uint32_t byteAt(const std::shared_ptr<IByteBuffer>& buffer, unsigned offset)
{
    return static_cast<unsigned char>(*buffer->at(offset));
}

uint32_t read24(const std::shared_ptr<IByteBuffer>& buffer, unsigned offset)
{
    // Big-endian 24 bits: bytes 01 02 03 give 0x010203.
    return (byteAt(buffer, offset) << 16) | (byteAt(buffer, offset + 1) << 8) | byteAt(buffer, offset + 2);
}

bool holds(const std::shared_ptr<IByteBuffer>& buffer, unsigned count)
{
    return buffer && buffer->getSize() >= count;
}

} // namespace

uint32_t getMsgType(const std::shared_ptr<IByteBuffer>& buffer)
{
    return holds(buffer, 1) ? byteAt(buffer, 0) : kTooShort;
}

uint32_t getMsgLen(const std::shared_ptr<IByteBuffer>& buffer)
{
    return holds(buffer, 4) ? read24(buffer, 1) : kTooShort;
}

uint32_t getMsgTime(const std::shared_ptr<IByteBuffer>& buffer)
{
    // Bytes 4 to 6 give the low 24 bits and byte 7 the high 8. Bytes 00 00 10 at offset 4 and 01
    // at offset 7 give 0x01000010.
    return holds(buffer, 8) ? (byteAt(buffer, 7) << 24) + read24(buffer, 4) : kTooShort;
}

uint32_t getMsgStreamId(const std::shared_ptr<IByteBuffer>& buffer)
{
    // The stream id is the 24 bits at offsets 8 to 10, so all 11 header bytes must be present.
    return holds(buffer, 11) ? read24(buffer, 8) : kTooShort;
}

} // namespace NsKelCalvane
