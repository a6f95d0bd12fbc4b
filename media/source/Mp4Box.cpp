/*
 * Writes MP4 boxes by reserving the 32-bit size at construction and patching it in the destructor
 * from the stream's size at that moment, so a box's size covers everything written while it lives.
 * Nested boxes must be destroyed innermost first. Mp4Now gives the current time as seconds counted
 * from 1904, truncated to 32 bits.
 */
#include "Mp4Box.h"

#include <chrono>

namespace {

constexpr int64_t kSecondsFrom1904To1970 = 2082844800;

} // namespace

Mp4Box::Mp4Box(CRandomAccessStream& stream, const char (&type)[5]) : m_stream(stream), m_start(stream.GetSize())
{
    m_stream.PutUInt32BE(0).PutBytes(type, 4);
}

Mp4Box::Mp4Box(CRandomAccessStream& stream, const char (&type)[5], uint8_t version, uint32_t flags)
    : Mp4Box(stream, type)
{
    m_stream.PutUInt32BE((uint32_t{version} << 24) | (flags & 0xFFFFFF));
}

Mp4Box::~Mp4Box()
{
    m_stream.PutUInt32BEAt(m_stream.GetSize() - m_start, m_start);
}

uint32_t Mp4Now()
{
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch).count();
    return static_cast<uint32_t>(seconds + kSecondsFrom1904To1970);
}
