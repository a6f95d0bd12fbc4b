/*
 * Push gives each sample its duration from the previous timestamp. Clear keeps that timestamp and
 * Restart forgets it.
 */
#include "PackagerQueue.h"

void PackagerQueue::Push(PackagerSampleKind kind, bool keyFrame, const uint8_t* bytes, uint32_t length,
                         uint32_t timestamp, uint32_t fallbackDuration)
{
    // For example, a last timestamp of 1000 and a new one of 1040 gives 40. A new one of 990, or
    // the first after Restart, takes fallbackDuration.
    const bool measurable = m_hasLastTimestamp && timestamp >= m_lastTimestamp;
    const uint32_t duration = measurable ? timestamp - m_lastTimestamp : fallbackDuration;
    m_samples.push_back(MakePackagerSample(kind, keyFrame, bytes, length, timestamp, duration));
    m_bytes += length;
    m_lastTimestamp = timestamp;
    m_hasLastTimestamp = true;
}

void PackagerQueue::Clear()
{
    m_samples.clear();
    m_bytes = 0;
}

void PackagerQueue::Restart()
{
    Clear();
    m_lastTimestamp = 0;
    m_hasLastTimestamp = false;
}
