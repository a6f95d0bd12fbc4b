#include "bridge/MediaFrame.h"

#include <algorithm>

namespace NsBridge {

namespace {

uint32_t readUInt32BE(const uint8_t* bytes)
{
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

} // namespace

uint32_t VideoPieceSize(uint32_t configuredSize, uint32_t length)
{
    constexpr uint32_t kMostPieces = 65535;
    const uint32_t fewestBytes = length / kMostPieces + (length % kMostPieces != 0 ? 1 : 0);
    return std::max({configuredSize, fewestBytes, uint32_t{1}});
}

void WriteMediaFrame(CRandomAccessStream& frame, uint8_t type, uint32_t timestamp, const std::string& streamName,
                     std::optional<uint16_t> piecesLeft, const void* payload, uint32_t length)
{
    const auto nameLength = static_cast<uint32_t>(streamName.size());
    frame.ResetWithCapacity(length + nameLength + (piecesLeft ? 11 : 9));
    frame.PutByte(type).PutUInt32BE(timestamp).PutUInt32BE(nameLength).PutBytes(streamName.data(), nameLength);
    if (piecesLeft) {
        frame.PutUInt16BE(*piecesLeft);
    }
    frame.PutBytes(payload, length);
}

BrowserFrame ParseBrowserFrame(const uint8_t* bytes, size_t length)
{
    BrowserFrame frame;
    const uint8_t type = length > 0 ? bytes[0] : 0;
    if (type != kMediaAudio && type != kMediaVideo) {
        frame.verdict = EBrowserFrameVerdict::kUnsupportedType;
        return frame;
    }
    constexpr size_t kFixedHead = 9;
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
