/*
 * Gathers iovecs that point into the held buffers. When a chunk would overflow the byte limit or
 * the segment cap, what is already gathered is sent first. A chunk that overflows an empty list is
 * gathered alone.
 */
#include "GatheringBatch.h"

#include <climits>

bool GatheringBatch::add(const std::shared_ptr<IByteBuffer>& buffer)
{
    m_held.push_back(buffer);
    return forEachChunk(buffer, [this](char* data, unsigned length) {
        const unsigned space = m_uGathered < m_uLimit ? m_uLimit - m_uGathered : 0;
        const bool full = length > space || m_segments.size() == kMaxSegments;
        if (full && !m_segments.empty() && !sendGathered()) {
            return false;
        }
        m_segments.push_back({data, length});
        m_uGathered += length;
        return true;
    });
}

bool GatheringBatch::flush()
{
    const bool sent = m_segments.empty() || m_sender(m_segments.data(), m_segments.size());
    reset();
    return sent;
}

void GatheringBatch::reset()
{
    m_segments.clear();
    m_held.clear();
    m_uGathered = 0;
}

bool GatheringBatch::sendGathered()
{
    const bool sent = m_sender(m_segments.data(), m_segments.size());
    // The buffer being walked still owns chunks not yet visited, so it survives the reset while
    // the fully sent buffers are released.
    auto current = m_held.back();
    reset();
    if (!sent) {
        return false;
    }
    m_held.push_back(std::move(current));
    return true;
}
