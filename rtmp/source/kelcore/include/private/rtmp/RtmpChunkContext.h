#pragma once
// The header state of one chunk stream in one direction, kept in the layout of a format 0
// message header: bytes 0-2 timestamp (or delta), 3-5 message length, 6 message type, 7-10
// message stream id (little-endian). A format 1 or 2 header overwrites only its first 7 or 3
// bytes, so the others keep the values of the last header that carried them.

#include "rtmp/PropertyValue.h"

#include <array>
#include <cstdint>

#include "IncomingPayload.h"
#include "RtmpChunkHeader.h"

inline constexpr unsigned kChunkMessageHeaderSize = 11;
inline constexpr unsigned kExtendedTimestampSize = 4;
inline constexpr uint32_t kTimestampFieldMax = 0xFFFFFF; // field value announcing an extended timestamp
inline constexpr int32_t kControlChunkStreamId = 2;
inline constexpr uint8_t kChunkFormatMask = 0xC0;

class RtmpChunkContext {
public:
    explicit RtmpChunkContext(int32_t chunkStreamId = -1) : m_chunkStreamId(chunkStreamId) {}

    int32_t chunkStreamId() const { return m_chunkStreamId; }

    uint32_t getMessageLength() const;
    void setMessageLength(uint32_t length);
    // Bytes 0-2, or the extended timestamp when they are 0xFFFFFF.
    uint32_t getTimestampField() const;
    // Bytes 0-2 = min(t, 0xFFFFFF); the extended timestamp = t from 0xFFFFFF on, else 0.
    void setTimestampField(uint32_t timestamp);
    void setExtendedTimestamp(uint32_t timestamp);
    bool hasExtendedTimestamp() const;
    uint32_t getMessageStreamId() const;
    void setMessageStreamId(uint32_t streamId);
    uint8_t getMessageType() const { return m_messageHeader[6]; }
    void setMessageType(uint8_t type) { m_messageHeader[6] = type; }

    // Message header length of a format given as byte-0 bits 7-6 (0x00, 0x40, 0x80, 0xC0):
    // 11, 7, 3 or 0; any other value raises Exception 21.
    static unsigned headerLengthForFormat(uint8_t formatBits);

    uint8_t* messageHeader() { return m_messageHeader.data(); }
    uint8_t* extendedTimestamp() { return m_extendedTimestamp.data(); }

    uint32_t m_timestamp = 0;     // writer: timestamp of the message being written
    uint32_t m_lastTimestamp = 0; // writer: of the last message completed; reader: of the message being received
    // Writer only: the timestamp field holds a delta (the last full or partial header was of
    // format 1 or 2), not the absolute timestamp of a format 0 header.
    bool m_timestampFieldIsDelta = false;

    // Reader only.
    IncomingPayload m_payload;
    uint32_t m_bytesReceived = 0;
    bool m_inProgress = false;

private:
    int32_t m_chunkStreamId;
    std::array<uint8_t, kChunkMessageHeaderSize> m_messageHeader{};
    std::array<uint8_t, kExtendedTimestampSize> m_extendedTimestamp{};
};
