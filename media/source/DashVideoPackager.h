/*
 * Declares a video packager that turns the AVC samples handed to AddSample into segments written
 * to a shared random-access output stream. Fragment size stays unset until SetFragmentSize is
 * called, the minimum frame duration starts at 0 and the sequence number starts at 1. Samples wait
 * in m_queue until WriteQueuedSegment writes them out together and empties it.
 */
#pragma once

#include "PackagerQueue.h"
#include "media/VideoPackager.h"

#include <optional>
#include <vector>

class CDashVideoPackager final : public IVideoPackager {
public:
    CDashVideoPackager(const std::string& streamName, std::shared_ptr<CRandomAccessStream> output, bool started);

    // The group count is stored as given, with no range check, so a value of 0 is kept as well.
    void SetFragmentSize(uint32_t groups) override { m_fragmentSize = groups; }
    void SetMinFrameDuration(uint32_t milliseconds) override { m_minFrameDuration = milliseconds; }
    void Reset() override;
    bool AddSample(bool keyFrame, uint8_t avcPacketType, uint32_t timestamp, const uint8_t* bytes,
                   uint32_t length) override;
    void Start() override;
    // m_started starts from the constructor's `started` argument.
    bool IsStarted() const override { return m_started; }
    std::shared_ptr<CRandomAccessStream> GetOutputStream() const override { return m_output; }

private:
    bool AddSequenceHeader(const uint8_t* bytes, uint32_t length);
    bool AddNalUnits(bool keyFrame, uint32_t timestamp, const uint8_t* bytes, uint32_t length);
    // Writes the queued samples as one media segment and empties the queue. True when the
    // segment had a duration (time and sequence number then advance).
    bool WriteQueuedSegment();
    void PrepareOutputStream(bool initialization, uint32_t time, uint64_t extraCapacity);
    uint32_t GroupsPerSegment() const;

    std::string m_streamName;
    std::string m_frameName;
    std::shared_ptr<CRandomAccessStream> m_output;
    std::optional<uint32_t> m_fragmentSize;
    uint32_t m_minFrameDuration = 0;
    std::vector<uint8_t> m_lastSequenceHeader;
    uint32_t m_keyFrameCount = 0;
    uint32_t m_sequenceNumber = 1;
    uint32_t m_runningTime = 0;
    bool m_started = false;
    PackagerQueue m_queue;
};
