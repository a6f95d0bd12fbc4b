/*
 * Reads and writes the fields of a chunk stream's stored message header. These are a 3-byte
 * big-endian timestamp at 0, a 3-byte big-endian length at 3 and a 4-byte little-endian stream id
 * at 7, plus a separate extended-timestamp field. A timestamp field equal to kTimestampFieldMax
 * means the real value lives in the extended field.
 */
#include "RtmpChunkContext.h"

#include "rtmp/Exception.h"

namespace {

uint32_t readBigEndian(const uint8_t* bytes, unsigned count)
{
    uint32_t value = 0;
    for (unsigned i = 0; i < count; ++i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

void writeBigEndian(uint8_t* bytes, unsigned count, uint32_t value)
{
    for (unsigned i = count; i > 0; --i) {
        bytes[i - 1] = static_cast<uint8_t>(value & 0xFFu);
        value >>= 8;
    }
}

} // namespace

uint32_t RtmpChunkContext::getMessageLength() const
{
    return readBigEndian(&m_messageHeader[3], 3);
}

void RtmpChunkContext::setMessageLength(uint32_t length)
{
    // Only the low 24 bits fit, so 0x1234567 is stored as 0x234567.
    writeBigEndian(&m_messageHeader[3], 3, length & 0xFFFFFFu);
}

uint32_t RtmpChunkContext::getTimestampField() const
{
    if (hasExtendedTimestamp()) {
        return readBigEndian(m_extendedTimestamp.data(), kExtendedTimestampSize);
    }
    return readBigEndian(&m_messageHeader[0], 3);
}

// A value of 1000 is stored as is and clears the extended field. A value at or above
// kTimestampFieldMax stores the marker instead and puts the full value in the extended field.
void RtmpChunkContext::setTimestampField(uint32_t timestamp)
{
    writeBigEndian(&m_messageHeader[0], 3, timestamp < kTimestampFieldMax ? timestamp : kTimestampFieldMax);
    setExtendedTimestamp(timestamp >= kTimestampFieldMax ? timestamp : 0);
}

void RtmpChunkContext::setExtendedTimestamp(uint32_t timestamp)
{
    writeBigEndian(m_extendedTimestamp.data(), kExtendedTimestampSize, timestamp);
}

bool RtmpChunkContext::hasExtendedTimestamp() const
{
    return readBigEndian(&m_messageHeader[0], 3) == kTimestampFieldMax;
}

uint32_t RtmpChunkContext::getMessageStreamId() const
{
    uint32_t value = 0;
    for (unsigned i = 0; i < 4; ++i) {
        value |= static_cast<uint32_t>(m_messageHeader[7 + i]) << (8 * i);
    }
    return value;
}

void RtmpChunkContext::setMessageStreamId(uint32_t streamId)
{
    for (unsigned i = 0; i < 4; ++i) {
        m_messageHeader[7 + i] = static_cast<uint8_t>((streamId >> (8 * i)) & 0xFFu);
    }
}

// Maps the format bits of the first basic-header byte to the number of message-header bytes that
// follow; any other value throws kErrorBadChunkFormat.
unsigned RtmpChunkContext::headerLengthForFormat(uint8_t formatBits)
{
    switch (formatBits) {
    case 0x00: return 11;
    case 0x40: return 7;
    case 0x80: return 3;
    case 0xC0: return 0;
    default: throw Exception(NsCommon::kErrorBadChunkFormat);
    }
}
