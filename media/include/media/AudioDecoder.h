#pragma once
// The decoder interface of the premixed-audio path: one decoder per received stream, fed the
// payload of each FLV audio tag (the bytes after its header byte).

#include "media/AudioTagHeader.h"

#include <cstdint>
#include <memory>

class CRandomAccessStream;

// Payloads above this size are dropped (and logged) instead of sizing PCM from them.
inline constexpr uint32_t kMaxAudioPayload = 64 * 1024;

class IAudioDecoder {
public:
    virtual ~IAudioDecoder() = default;

    // True when `header` equals the header the decoder was made for.
    virtual bool IsSameFormat(const AudioTagHeader& header) const = 0;

    // Decodes one payload into signed 16-bit native-order samples, channels interleaved,
    // written from the start of `output`, whose write position ends behind the samples.
    // False: nothing usable was produced and the caller adds nothing.
    virtual bool Decode(const uint8_t* payload, uint32_t length, const std::shared_ptr<CRandomAccessStream>& output) = 0;

    // The sample rate (Hz) and channel count of the PCM decoded last, for codecs whose payload
    // carries them (MP3: FLV headers mark 48 kHz as 44 kHz and have no code for the MPEG-2
    // rates). False, leaving the arguments alone, when the FLV header describes the PCM.
    virtual bool GetDecodedFormat(uint32_t& sampleRate, uint32_t& channels) const
    {
        (void)sampleRate;
        (void)channels;
        return false;
    }
};

// The part every decoder shares: the header it was made for.
class CAudioDecoderBase : public IAudioDecoder {
public:
    explicit CAudioDecoderBase(const AudioTagHeader& header) : m_header(header) {}

    bool IsSameFormat(const AudioTagHeader& header) const override { return header == m_header; }

protected:
    const AudioTagHeader m_header;
};

// True, with a warning logged, when a payload exceeds kMaxAudioPayload; `codecName` names it.
bool IsOversizedAudioPayload(uint32_t length, const char* codecName);
