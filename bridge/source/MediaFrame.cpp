#include "bridge/MediaFrame.h"

namespace NsBridge {

namespace {

uint32_t readUInt32BE(const uint8_t* bytes)
{
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

} // namespace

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
