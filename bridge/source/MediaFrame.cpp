/*
 * Builds and parses the binary media frames passed between the browser and the bridge. A frame
 * starts with a type byte, a big-endian 32-bit timestamp and a big-endian 32-bit name length,
 * followed by the name bytes. A fragmented frame then adds a big-endian 16-bit count of the pieces
 * still to come, and the payload follows. VideoPieceSize picks a piece size that keeps that count
 * within 16 bits.
 */
#include "bridge/MediaFrame.h"

#include <algorithm>
#include <cstring>

namespace NsBridge {

namespace {

// Reads the four bytes at `bytes` as one big-endian value; the caller must ensure all four are in
// range.
uint32_t readUInt32BE(const uint8_t* bytes)
{
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

// Writes `value` high byte first and returns the position just past it, so that calls can be
// chained.
uint8_t* writeUInt32BE(uint8_t* at, uint32_t value)
{
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
    return at + 4;
}

} // namespace

// The result is the largest of three values: the configured size, the fewest bytes per piece that
// keep the count at or below 65535, and 1. For example, with configured 1000 and length 100000000,
// 100000000 / 65535 gives 1525 with a remainder, so 1526 wins and makes 65531 pieces. A configured
// size of 0 with a length of 0 still yields 1, so callers can divide by the result.
uint32_t VideoPieceSize(uint32_t configuredSize, uint32_t length)
{
    constexpr uint32_t kMostPieces = 65535;
    const uint32_t fewestBytes = length / kMostPieces + (length % kMostPieces != 0 ? 1 : 0);
    return std::max({configuredSize, fewestBytes, uint32_t{1}});
}

QueuedPacket MakeMediaFrame(uint8_t type, uint32_t timestamp, const std::string& streamName,
                            std::optional<uint16_t> piecesLeft, const void* payload, uint32_t length, int64_t queuedAt)
{
    const auto nameLength = static_cast<uint32_t>(streamName.size());
    // The head is 9 fixed bytes plus the name, plus 2 more when a pieces-left count is present.
    // For example, the name "ab" with a count gives a 13-byte head.
    const uint32_t headLength = nameLength + (piecesLeft ? 11 : 9);
    QueuedPacket frame(headLength + length, queuedAt);
    uint8_t* at = frame.buffer.get();
    *at++ = type;
    at = writeUInt32BE(at, timestamp);
    at = writeUInt32BE(at, nameLength);
    if (nameLength > 0) {
        std::memcpy(at, streamName.data(), nameLength);
        at += nameLength;
    }
    if (piecesLeft) {
        *at++ = static_cast<uint8_t>(*piecesLeft >> 8);
        *at++ = static_cast<uint8_t>(*piecesLeft);
    }
    // The payload may be null only when `length` is 0.
    if (length > 0) {
        std::memcpy(at, payload, length);
    }
    return frame;
}

BrowserFrame ParseBrowserFrame(const uint8_t* bytes, size_t length)
{
    BrowserFrame frame;
    // An empty input is read as type 0 instead of touching `bytes`.
    const uint8_t type = length > 0 ? bytes[0] : 0;
    if (type != kMediaAudio && type != kMediaVideo) {
        frame.verdict = EBrowserFrameVerdict::kUnsupportedType;
        return frame;
    }
    constexpr size_t kFixedHead = 9;
    // Inputs too short for the fixed head, or with a zero name length, return before the verdict
    // is set to kRoute.
    if (length < kFixedHead) {
        return frame;
    }
    const uint32_t nameLength = readUInt32BE(bytes + 5);
    if (nameLength == 0) {
        return frame;
    }
    frame.verdict = EBrowserFrameVerdict::kRoute;
    frame.header.type = type;
    frame.header.timestamp = readUInt32BE(bytes + 1);
    // Because `length` is at least 9 here, the subtraction cannot wrap. For example, with length
    // 20 and a name length of 5, the name takes bytes 9 to 13 and the payload starts at 14.
    if (nameLength > length - kFixedHead) {
        // The name is not read: no stream has an empty id, so the lookup fails.
        frame.header.payloadOffset = static_cast<uint32_t>(length);
        return frame;
    }
    frame.header.streamName.assign(reinterpret_cast<const char*>(bytes + kFixedHead), nameLength);
    frame.header.payloadOffset = static_cast<uint32_t>(kFixedHead + nameLength);
    return frame;
}

} // namespace NsBridge
