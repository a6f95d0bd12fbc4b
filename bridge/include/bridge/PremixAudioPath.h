#pragma once
// One played stream's way into the premix mixer: each received FLV audio tag is decoded (the
// decoder made again whenever the header byte changes), converted to 16-bit mono at the premix
// rate (the libspeexdsp transform, or the resampler chain where it cannot serve) and handed
// on. The stream's first audio is preceded by 200 ms of silence, and audio after a gap (empty
// audio messages) by the silence of the gap, at most 200 ms, so the mixer has room for the
// delivery's jitter and the stream keeps its pace.
//
// Used only by the thread that delivers the stream's messages; no lock.

#include "bridge/PremixClock.h"

#include "media/AudioDecoder.h"
#include "media/AudioManipulatorSet.h"
#include "media/AudioTransform.h"
#include "platform/DataSpan.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class CRandomAccessStream;

namespace NsBridge {

class CPremixAudioPath {
public:
    static constexpr int64_t kMaxSilenceMs = 200;

    // Receives the stream's PCM: 16-bit mono at the premix rate, with the message's timestamp.
    using Deliver = std::function<void(uint32_t timestamp, const DataSpan& pcm)>;

    explicit CPremixAudioPath(std::shared_ptr<IPremixClock> clock = MakeSteadyPremixClock());
    ~CPremixAudioPath();
    CPremixAudioPath(const CPremixAudioPath&) = delete;
    CPremixAudioPath& operator=(const CPremixAudioPath&) = delete;

    // An audio message without data: the stream has a gap from now on.
    void markGap();

    // One audio message: `message` starts with the FLV audio tag header byte. Codecs without
    // a decoder (AAC, PCM, ADPCM, ...), payloads that do not decode and a decoder that cannot
    // be made drop the message silently. Clears the gap either way, except for the placeholders
    // (0B or 0F and four zero bytes) with which some servers keep a quiet stream alive: they are
    // skipped as if they had not come.
    void handleAudio(uint32_t timestamp, const uint8_t* message, uint32_t length, uint32_t premixRate,
                     const Deliver& deliver);

private:
    struct Conversion {
        uint32_t inputRate = 0;
        int32_t channels = 0;
        uint32_t outputRate = 0;
        std::unique_ptr<IAudioTransformer> transform;                  // the first choice
        std::unique_ptr<details::CAudioManipulatorSet> manipulatorSet; // where it cannot serve
    };

    void decodeAndDeliver(uint32_t timestamp, const uint8_t* message, uint32_t length, uint32_t premixRate,
                          const Deliver& deliver);
    // The conversion from the decoded format to the premix format, made again when one changes.
    Conversion& conversionFor(uint32_t inputRate, int32_t channels, uint32_t outputRate);
    void insertSilence(uint32_t timestamp, int64_t milliseconds, uint32_t rate, const Deliver& deliver);

    const std::shared_ptr<IPremixClock> m_clock;
    std::shared_ptr<IAudioDecoder> m_decoder;
    std::unique_ptr<Conversion> m_conversion;
    std::shared_ptr<CRandomAccessStream> m_decoded;
    std::vector<uint8_t> m_silence;
    IPremixClock::TimePoint m_gapStart{};
    bool m_inGap = false;
    bool m_audioStarted = false;
};

} // namespace NsBridge
