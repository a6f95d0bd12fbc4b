/*
 * Turns a stream's FLV audio messages into PCM at the premix rate and hands each result to the
 * caller's deliver callback, inserting zero-filled silence for the time a gap lasted and once
 * before the first audio. markGap records on the injected clock when a gap began; the next handled
 * message clears it. The decoder is rebuilt whenever the tag header's format changes, the
 * conversion whenever input rate, channels or output rate change, and the decoded and silence
 * buffers are reused between messages.
 */
#include "bridge/PremixAudioPath.h"

#include "media/AudioDecoderFactory.h"
#include "media/AudioTagHeader.h"
#include "platform/RandomAccessStream.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace NsBridge {

CPremixAudioPath::CPremixAudioPath(std::shared_ptr<IPremixClock> clock) : m_clock(std::move(clock)) {}

CPremixAudioPath::~CPremixAudioPath() = default;

void CPremixAudioPath::markGap()
{
    m_gapStart = m_clock->now();
    m_inGap = true;
}

void CPremixAudioPath::handleAudio(uint32_t timestamp, const uint8_t* message, uint32_t length, uint32_t premixRate,
                                   const Deliver& deliver)
{
    // Placeholder packets are left out before anything changes, even the gap flag.
    if (IsPlaceholderAudioPacket(message, static_cast<int32_t>(std::min<uint32_t>(length, INT32_MAX)))) {
        return; // not audio: the stream's decoder, conversion and gap stay as they are
    }
    if (message != nullptr && length > 0 && premixRate > 0) {
        decodeAndDeliver(timestamp, message, length, premixRate, deliver);
    }
    // Cleared even when nothing was decoded, so a gap's silence is only inserted if the message
    // after it yields PCM.
    m_inGap = false;
}

void CPremixAudioPath::decodeAndDeliver(uint32_t timestamp, const uint8_t* message, uint32_t length,
                                        uint32_t premixRate, const Deliver& deliver)
{
    const AudioTagHeader header{message[0]};
    // The sound format is the header byte's upper four bits; an unsupported codec leaves the
    // decoder as it was.
    if (!IsSupportedDecoder(GetCodecFromSoundFormat(message[0] & 0xF0))) {
        return;
    }
    if (m_decoder == nullptr || !m_decoder->IsSameFormat(header)) {
        m_decoder = CreateAudioDecoder(header);
        m_conversion.reset(); // a new stream format: no filter state carries over
    }
    if (m_decoder == nullptr) {
        return;
    }
    if (m_decoded == nullptr) {
        m_decoded = CreateRandomAccessStream();
    }
    m_decoded->Resize(0);
    // A decoder that buffers (MP3 waits for the next frame header) may produce nothing yet.
    if (!m_decoder->Decode(message + 1, length - 1, m_decoded) || m_decoded->GetSize() == 0) {
        return;
    }
    if (m_inGap) {
        const int64_t elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(m_clock->now() - m_gapStart).count();
        // A long gap is capped at kMaxSilenceMs; under 1 ms nothing is inserted.
        const int64_t silenceMs = std::min(kMaxSilenceMs, elapsedMs);
        if (silenceMs >= 1) {
            insertSilence(timestamp, silenceMs, premixRate, deliver);
        }
    }
    // Once per path: the first decoded audio is preceded by kMaxSilenceMs of silence, after any
    // gap silence.
    if (!m_audioStarted) {
        m_audioStarted = true;
        insertSilence(timestamp, kMaxSilenceMs, premixRate, deliver);
    }
    // MP3 says its real rate and channels in its frames; the FLV header may not.
    uint32_t inputRate = GetSampleRateFromHeader(header);
    uint32_t channels = static_cast<uint32_t>(GetChannelsFromHeader(header));
    m_decoder->GetDecodedFormat(inputRate, channels);
    Conversion& conversion = conversionFor(inputRate, static_cast<int32_t>(channels), premixRate);
    DataSpan pcm{m_decoded->GetData(), m_decoded->GetSize()};
    const CBuffer<unsigned char>& converted =
        conversion.transform != nullptr ? conversion.transform->Process(pcm) : conversion.manipulatorSet->Process(pcm);
    deliver(timestamp, UnreadSpan(converted));
}

CPremixAudioPath::Conversion& CPremixAudioPath::conversionFor(uint32_t inputRate, int32_t channels,
                                                              uint32_t outputRate)
{
    // Reused only while all three values match; otherwise a transform is built, with a manipulator
    // set when no transform is created.
    if (m_conversion && m_conversion->inputRate == inputRate && m_conversion->channels == channels &&
        m_conversion->outputRate == outputRate) {
        return *m_conversion;
    }
    m_conversion = std::make_unique<Conversion>();
    Conversion& conversion = *m_conversion;
    conversion.inputRate = inputRate;
    conversion.channels = channels;
    conversion.outputRate = outputRate;
    conversion.transform =
        CreateAudioTransform(static_cast<int32_t>(inputRate), channels, static_cast<int32_t>(outputRate));
    if (conversion.transform == nullptr) {
        conversion.manipulatorSet = CreatePremixManipulatorSet(inputRate, channels, outputRate);
    }
    return conversion;
}

void CPremixAudioPath::insertSilence(uint32_t timestamp, int64_t milliseconds, uint32_t rate, const Deliver& deliver)
{
    // ceil rounds partial samples up: 1 ms at 44100 gives 44.1, so 45 samples and 90 zero
    // elements.
    const auto samples = static_cast<size_t>(std::ceil(static_cast<double>(milliseconds) / 1000 * rate));
    m_silence.assign(samples * 2, 0);
    deliver(timestamp, DataSpan{m_silence.data(), m_silence.size()});
}

} // namespace NsBridge
