#pragma once
// The encoders of premixed audio. A connection makes one encoder, configures it once with the
// mixed PCM's format and then feeds it everything mixed and not yet encoded; each call encodes
// at most one codec frame and answers how many input bytes it took, which the caller drops from
// the front of its pending PCM. The output is an FLV audio tag body: the header byte, then the
// codec payload.
//
// An encoder belongs to one stream and, once configured, to one thread; it takes no lock.

#include "media/AudioManipulator.h"
#include "media/AudioTagHeader.h"
#include "platform/Buffer.h"
#include "platform/DataSpan.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

struct AudioFormat {
    SampleRateIndex rate = SampleRateIndex::Rate11025;
    bool stereo = false;
    int32_t bits = 0; // per sample

    friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

namespace NsCommon {

class IAudioEncoder {
public:
    virtual ~IAudioEncoder() = default;

    // The length of one encoder frame; the mixer paces itself by it.
    virtual std::chrono::milliseconds GetFrameDuration() const = 0;

    // Sets the input format and makes the codec. Only the first successful call counts: later
    // ones answer true and change nothing. False leaves the encoder unconfigured (it then
    // encodes nothing).
    virtual bool Configure(const AudioFormat& input) = 0;

    // Empties `output`; when `input` holds enough for one frame, encodes one and answers the
    // input bytes taken (whole samples), else 0. A frame the codec fails to encode is logged
    // and taken, and `output` stays empty.
    virtual uint64_t Encode(const DataSpan& input, CBuffer<unsigned char>& output) = 0;
};

} // namespace NsCommon

// What both codecs share: the configuration, the header byte, resampling the input to the
// codec's rate and the framing of Encode. A codec says how much input it wants and encodes one
// frame of PCM at its own format.
class CAudioEncoder : public NsCommon::IAudioEncoder {
public:
    CAudioEncoder() = default;
    CAudioEncoder(const CAudioEncoder&) = delete;
    CAudioEncoder& operator=(const CAudioEncoder&) = delete;

    bool Configure(const AudioFormat& input) override;
    uint64_t Encode(const DataSpan& input, CBuffer<unsigned char>& output) override;

    virtual AudioCodec GetCodec() const = 0;

    // Of `available` input bytes, how many to encode now; 0 when that is not enough.
    virtual uint64_t GetFrameBytes(uint64_t available) const = 0;

    // Makes the codec state for `input`; the format the codec works at, or nothing when the
    // codec cannot serve the input or exists already.
    virtual std::optional<AudioFormat> CreateCodec(const AudioFormat& input) = 0;

    // Encodes PCM at the codec's format into the codec's output buffer, which `encoded` then
    // covers; answers the input bytes used, 0 when nothing was encoded.
    virtual uint64_t EncodeFrame(const DataSpan& pcm, DataSpan& encoded) = 0;

    const AudioFormat& GetInputFormat() const { return m_inputFormat; }
    const AudioFormat& GetCodecFormat() const { return m_codecFormat; }

protected:
    // Bytes of one sample frame (all channels) of a configured 16-bit format.
    static uint64_t FrameBytesOf(const AudioFormat& format);

    // The codec's encoded bytes; EncodeFrame writes here.
    CBuffer<unsigned char> m_output;

private:
    // A resampler from the input rate to the codec rate; none when they are equal.
    void SetResampler();
    // The first `count` input bytes at the codec's rate in m_input.
    void ResampleInput(const DataSpan& input, uint64_t count);

    bool m_configured = false;
    AudioFormat m_inputFormat;
    AudioFormat m_codecFormat;
    uint8_t m_header = 0;
    std::unique_ptr<IAudioManipulator> m_resampler;
    CBuffer<unsigned char> m_input; // PCM at the codec's format
};

// A Nellymoser encoder for the three Nellymoser codec numbers, an Opus encoder for Opus; null
// for any other codec.
std::unique_ptr<NsCommon::IAudioEncoder> CreateAudioEncoder(AudioCodec codec);
