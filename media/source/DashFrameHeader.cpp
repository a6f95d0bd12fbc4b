/*
 * Frames each DASH output with a header of a type byte, a big-endian time, the name length and the
 * name bytes. PrepareDashFrame resets the stream with room for that header plus the payload, then
 * writes it.
 */
#include "media/DashFrameHeader.h"

#include <algorithm>

namespace {

constexpr uint64_t kFixedHeaderSize = 9;

} // namespace

std::string DashFrameName(const std::string& streamName)
{
    // Copies up to the first NUL, so a name with an embedded zero is cut there.
    return std::string(streamName.c_str());
}

void PrepareDashFrame(CRandomAccessStream& stream, DashFrameType type, uint32_t time, const std::string& frameName,
                      uint64_t extraCapacity)
{
    const uint64_t capacity = kFixedHeaderSize + frameName.size() + extraCapacity;
    stream.ResetWithCapacity(static_cast<uint32_t>(std::min<uint64_t>(capacity, UINT32_MAX)));
    AppendDashFrameHeader(stream, type, time, frameName);
}

void AppendDashFrameHeader(CRandomAccessStream& stream, DashFrameType type, uint32_t time,
                           const std::string& frameName)
{
    const auto nameLength = static_cast<uint32_t>(frameName.size());
    stream.PutByte(static_cast<uint8_t>(type)).PutUInt32BE(time).PutUInt32BE(nameLength);
    stream.PutBytes(frameName.data(), nameLength);
}
