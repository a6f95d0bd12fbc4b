/*
 * Packages audio samples into DASH segments written to one output stream shared with callers.
 * Samples queue only while started; once the queue holds the configured number of samples, the
 * stream is reset with a frame header and a media segment carrying them, and the running time and
 * sequence number advance. The init segment reuses the same stream, and the AAC config it carries
 * sets the per-sample duration.
 */
#include "DashAudioPackager.h"

#include "media/AacFrameDuration.h"
#include "media/DashFrameHeader.h"
#include "media/DashSettings.h"
#include "media/Mp4SegmentWriter.h"

#include <boost/log/trivial.hpp>

#include <algorithm>

namespace {

constexpr uint32_t kInitSegmentCapacity = 700;
constexpr uint32_t kSegmentBoxesCapacity = 600;
// 1024 samples at the 44100 Hz that the sample entry announces, until a config says otherwise.
constexpr uint32_t kDefaultFrameDuration = 23;

} // namespace

CDashAudioPackager::CDashAudioPackager(const std::string& streamName, std::shared_ptr<CRandomAccessStream> output,
                                       bool started)
    : m_streamName(streamName),
      m_frameName(DashFrameName(streamName)),
      m_output(output ? std::move(output) : CreateRandomAccessStream()),
      m_started(started),
      m_frameDuration(kDefaultFrameDuration)
{
}

void CDashAudioPackager::Reset()
{
    m_sequenceNumber = 1;
    m_runningTime = 0;
    m_started = false;
    m_queue.Restart();
}

void CDashAudioPackager::Start()
{
    if (!m_started) {
        // Clearing only on a change from stopped to started keeps queued samples across repeated
        // Start calls.
        m_queue.Restart();
    }
    m_started = true;
}

bool CDashAudioPackager::WriteInitSegment(int32_t unused1, int32_t unused2, uint16_t sampleSize,
                                          const uint8_t* audioSpecificConfig, uint32_t length)
{
    if (audioSpecificConfig == nullptr) {
        // A null config is treated as empty, so the duration falls back to the default.
        length = 0;
    }
    const uint32_t frameDuration = AacFrameDuration(audioSpecificConfig, length);
    m_frameDuration = frameDuration != 0 ? frameDuration : kDefaultFrameDuration;
    // Time 0 goes in the frame header, and the reset discards whatever segment the stream held.
    PrepareOutputStream(0, kInitSegmentCapacity);
    WriteAudioInitSegment(*m_output, unused1, unused2, sampleSize, audioSpecificConfig, length);
    return true;
}

bool CDashAudioPackager::AddSample(std::shared_ptr<CRandomAccessStream> sample, uint32_t timestamp)
{
    if (!sample) {
        return AddSampleBytes(nullptr, 0, timestamp);
    }
    const bool wrote = AddSampleBytes(sample->GetData(), sample->GetSize(), timestamp);
    sample.reset();
    return wrote;
}

bool CDashAudioPackager::AddSampleBytes(const uint8_t* bytes, uint32_t length, uint32_t timestamp)
{
    if (bytes == nullptr) {
        length = 0;
    }
    if (m_started) {
        // An overflowing queue is dropped whole and the sample is tried again on the empty queue;
        // if it still does not fit, it is skipped.
        if (!m_queue.Fits(length)) {
            BOOST_LOG_TRIVIAL(warning) << "Audio queue of " << m_streamName << " holds " << m_queue.Bytes()
                                       << " bytes without a segment; dropping it";
            m_queue.Clear();
        }
        if (m_queue.Fits(length)) {
            m_queue.Push(PackagerSampleKind::Audio, false, bytes, length, timestamp, m_frameDuration);
        }
    }
    // True only when a segment was written: with 20 samples per segment, the 20th queued sample
    // triggers it.
    if (m_queue.Empty() || m_queue.Count() < SamplesPerSegment()) {
        return false;
    }
    PrepareOutputStream(m_runningTime, m_queue.Bytes() + kSegmentBoxesCapacity);
    const uint32_t sequenceNumber = m_sequenceNumber++;
    // The writer returns the segment's duration, which becomes the start time of the next segment.
    m_runningTime += WriteAudioMediaSegment(m_queue.Samples(), *m_output, sequenceNumber, m_runningTime);
    m_queue.Clear();
    return true;
}

void CDashAudioPackager::PrepareOutputStream(uint32_t time, uint64_t extraCapacity)
{
    PrepareDashFrame(*m_output, DashFrameType::AudioSegment, time, m_frameName, extraCapacity);
}

uint32_t CDashAudioPackager::SamplesPerSegment() const
{
    // A per-packager size overrides the global count, and 0 is raised to 1.
    return std::max<uint32_t>(1, m_fragmentSize.value_or(GetAudioSampleBufferCount()));
}

std::shared_ptr<IAudioPackager> CreateDashAudioPackager(const std::string& streamName,
                                                        std::shared_ptr<CRandomAccessStream> output, bool started)
{
    return std::make_shared<CDashAudioPackager>(streamName, std::move(output), started);
}
