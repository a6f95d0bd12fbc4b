/*
 * Declares the audio DASH packager, which gathers samples in a queue and turns each full batch
 * into one media segment in an output stream it shares with callers. The batch size comes from
 * SetFragmentSize or, when that is unset, from the global audio sample count.
 */
#pragma once

#include "PackagerQueue.h"
#include "media/AudioPackager.h"

#include <optional>

class CDashAudioPackager final : public IAudioPackager {
public:
    CDashAudioPackager(const std::string& streamName, std::shared_ptr<CRandomAccessStream> output, bool started);

    // Takes effect from the next sample; 0 counts as 1.
    void SetFragmentSize(uint32_t samples) override { m_fragmentSize = samples; }
    void Reset() override;
    bool WriteInitSegment(int32_t unused1, int32_t unused2, uint16_t sampleSize, const uint8_t* audioSpecificConfig,
                          uint32_t length) override;
    bool AddSample(std::shared_ptr<CRandomAccessStream> sample, uint32_t timestamp) override;
    bool AddSampleBytes(const uint8_t* bytes, uint32_t length, uint32_t timestamp) override;
    std::shared_ptr<CRandomAccessStream> GetOutputStream() const override { return m_output; }
    void Start() override;
    bool IsStarted() const override { return m_started; }

private:
    void PrepareOutputStream(uint32_t time, uint64_t extraCapacity);
    uint32_t SamplesPerSegment() const;

    std::string m_streamName;
    std::string m_frameName;
    std::shared_ptr<CRandomAccessStream> m_output;
    // Numbers media segments from 1; Reset returns it to 1.
    uint32_t m_sequenceNumber = 1;
    // Sum of the written segment durations, used as the start time of the next segment.
    uint32_t m_runningTime = 0;
    bool m_started = false;
    PackagerQueue m_queue;
    std::optional<uint32_t> m_fragmentSize;
    // Duration of one access unit, given to the first sample after a start or a reset and to
    // a sample whose timestamp goes backwards.
    uint32_t m_frameDuration;
};
