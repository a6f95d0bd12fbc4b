/*
 * Packages AVC video into DASH segments on one shared output stream. A new sequence header
 * produces an init segment, first flushing samples queued under the previous record. NAL units
 * queue only while started and from a key frame on, and a key frame arriving after the configured
 * number of groups closes the queued samples into a media segment, advancing running time and
 * sequence number.
 */
#include "DashVideoPackager.h"

#include "media/AvcConfig.h"
#include "media/DashFrameHeader.h"
#include "media/DashSettings.h"
#include "media/Mp4SegmentWriter.h"

#include <boost/log/trivial.hpp>

#include <algorithm>

namespace {

constexpr uint32_t kSegmentBoxesCapacity = 510;

} // namespace

CDashVideoPackager::CDashVideoPackager(const std::string& streamName, std::shared_ptr<CRandomAccessStream> output,
                                       bool started)
    : m_streamName(streamName),
      m_frameName(DashFrameName(streamName)),
      m_output(output ? std::move(output) : CreateRandomAccessStream()),
      m_started(started)
{
}

void CDashVideoPackager::Reset()
{
    m_sequenceNumber = 1;
    m_runningTime = 0;
    m_keyFrameCount = 0;
    m_started = false;
    m_output->Resize(0);
    m_output->ZeroFill();
    m_queue.Restart();
}

void CDashVideoPackager::Start()
{
    if (!m_started) {
        m_queue.Restart();
        // Restarting clears partial groups so counting begins at the next key frame.
        m_keyFrameCount = 0;
    }
    m_started = true;
}

bool CDashVideoPackager::AddSample(bool keyFrame, uint8_t avcPacketType, uint32_t timestamp, const uint8_t* bytes,
                                   uint32_t length)
{
    // Null with zero length passes on; as a sequence header it is then rejected for being under
    // eight bytes.
    if (bytes == nullptr && length > 0) {
        return false;
    }
    switch (avcPacketType) {
    case kAvcSequenceHeader:
        return AddSequenceHeader(bytes, length);
    case kAvcNalUnits:
        return m_started && AddNalUnits(keyFrame, timestamp, bytes, length);
    default:
        return false;
    }
}

bool CDashVideoPackager::AddSequenceHeader(const uint8_t* bytes, uint32_t length)
{
    if (m_started) {
        // An identical record while started writes nothing; when not started, a repeated record
        // writes its init segment again.
        if (std::equal(bytes, bytes + length, m_lastSequenceHeader.begin(), m_lastSequenceHeader.end())) {
            return false;
        }
        BOOST_LOG_TRIVIAL(info) << "Different AVCC found for " << m_streamName << ". Sending out another Init Segment";
    }
    AvcConfig config;
    // Records shorter than eight bytes or that fail to parse are ignored and not remembered.
    if (length < 8 || ParseAvcConfig(config, bytes, length) == 0) {
        return false;
    }
    m_lastSequenceHeader.assign(bytes, bytes + length);

    // Samples queued under the previous record go out before the new record's segment.
    const bool flushed = !m_queue.Empty();
    if (flushed) {
        WriteQueuedSegment();
        m_keyFrameCount = 0;
        // The stream was just reset for the flushed segment, so the init frame is appended behind
        // it rather than replacing it.
        AppendDashFrameHeader(*m_output, DashFrameType::VideoInitSegment, 0, m_frameName);
    } else {
        PrepareOutputStream(true, 0, 0);
    }
    WriteVideoInitSegment(config, *m_output);
    return true;
}

bool CDashVideoPackager::AddNalUnits(bool keyFrame, uint32_t timestamp, const uint8_t* bytes, uint32_t length)
{
    bool wrote = false;
    // With two groups per segment, the third key frame writes the first two groups and starts the
    // count again at 1.
    if (keyFrame && m_keyFrameCount >= GroupsPerSegment()) {
        wrote = WriteQueuedSegment();
        m_keyFrameCount = 0;
    }
    if (keyFrame) {
        ++m_keyFrameCount;
    }
    if (!m_queue.Fits(length)) {
        BOOST_LOG_TRIVIAL(warning) << "Video queue of " << m_streamName << " holds " << m_queue.Bytes()
                                   << " bytes without a segment; dropping it and waiting for a key frame";
        m_queue.Clear();
        // After dropping, a key frame starts a fresh group; any other sample waits for one.
        m_keyFrameCount = keyFrame ? 1 : 0;
    }
    // A queue may only begin with a key frame, and a sample too large even for an empty queue is
    // discarded.
    if ((m_queue.Empty() && !keyFrame) || !m_queue.Fits(length)) {
        BOOST_LOG_TRIVIAL(debug) << "Discarding Video sample of length=" << length << " and timeStamp=" << timestamp
                                 << " while waiting for a key frame";
        return wrote;
    }
    // Every video sample is queued with m_minFrameDuration as its duration.
    m_queue.Push(PackagerSampleKind::Video, keyFrame, bytes, length, timestamp, m_minFrameDuration);
    return wrote;
}

bool CDashVideoPackager::WriteQueuedSegment()
{
    if (m_queue.Empty()) {
        return false;
    }
    // Taken before the queue is cleared, to compare with the segment duration in the log below.
    const uint32_t lastDuration = std::max(m_minFrameDuration, m_queue.LastDuration());
    PrepareOutputStream(false, m_runningTime, m_queue.Bytes() + kSegmentBoxesCapacity);
    const uint32_t duration =
        WriteVideoMediaSegment(m_queue.Samples(), *m_output, m_sequenceNumber, m_runningTime, m_minFrameDuration);
    BOOST_LOG_TRIVIAL(debug) << "Creating segment of " << m_queue.Count() << " length with duration " << duration;
    m_queue.Clear();
    // A zero duration leaves time and sequence number unchanged and reports no segment, though the
    // queue is already emptied.
    if (duration == 0) {
        return false;
    }
    m_runningTime += duration;
    ++m_sequenceNumber;
    if (lastDuration != duration) {
        BOOST_LOG_TRIVIAL(debug) << "Seems the camera is stopped. Inserting extra segment for "
                                 << static_cast<int64_t>(duration) - lastDuration << "msec";
    }
    return true;
}

void CDashVideoPackager::PrepareOutputStream(bool initialization, uint32_t time, uint64_t extraCapacity)
{
    BOOST_LOG_TRIVIAL(debug) << "CDashVideoPackager::PrepareOutputStream"
                             << " Sending out Video segment for " << m_streamName << " for time " << time;
    PrepareDashFrame(*m_output,
                     initialization ? DashFrameType::VideoInitSegment : DashFrameType::VideoMediaSegment, time,
                     m_frameName, extraCapacity);
}

uint32_t CDashVideoPackager::GroupsPerSegment() const
{
    // Key-frame groups per segment: a per-packager size overrides the global default, and 0 is
    // raised to 1.
    return std::max<uint32_t>(1, m_fragmentSize.value_or(GetDashFragmentSize()));
}

std::shared_ptr<IVideoPackager> CreateDashVideoPackager(const std::string& streamName,
                                                        std::shared_ptr<CRandomAccessStream> output, bool started)
{
    return std::make_shared<CDashVideoPackager>(streamName, std::move(output), started);
}
