/*
 * Decodes wideband Speex from FLV audio tags into 16-bit PCM with libspeex, with enhancement
 * switched on. Each payload's bits go into a bit reader the object keeps across calls. Whole
 * frames are decoded while at least 20 bits remain, and each frame's floats are rounded with
 * saturation into the output stream. When more than 10000 bits are left after decoding, the reader
 * is reset.
 */
#include "media/SpeexDecompressor.h"

#include "media/SampleClamp.h"
#include "platform/RandomAccessStream.h"
#include "rtmp/Exception.h"

#include <speex/speex.h>

namespace {

constexpr int kMinimumFrameBits = 20;
constexpr int kStaleBits = 10000;
constexpr int kWideBandFrame = 320;

} // namespace

CSpeexDecompressor::CSpeexDecompressor(const AudioTagHeader& header) : CAudioDecoderBase(header)
{
    m_state = speex_decoder_init(&speex_wb_mode);
    if (m_state == nullptr) {
        NsCommon::throwOutOfMemory();
    }
    int enhance = 1;
    speex_decoder_ctl(m_state, SPEEX_SET_ENH, &enhance);
    speex_bits_init(&m_bits);
}

CSpeexDecompressor::~CSpeexDecompressor()
{
    speex_bits_destroy(&m_bits);
    speex_decoder_destroy(m_state);
}

bool CSpeexDecompressor::Decode(const uint8_t* payload, uint32_t length,
                                const std::shared_ptr<CRandomAccessStream>& output)
{
    output->Resize(0);
    if (IsOversizedAudioPayload(length, "Speex")) {
        return false;
    }
    if (length > 0) {
        speex_bits_read_from(&m_bits, reinterpret_cast<const char*>(payload), static_cast<int>(length));
    }
    int remaining = speex_bits_remaining(&m_bits); // -1 once the reader overflowed
    while (remaining >= kMinimumFrameBits) {
        int frameSize = kWideBandFrame;
        // The frame size is asked for each frame. A size outside 1..320 would overrun the fixed
        // buffers, so decoding stops.
        speex_decoder_ctl(m_state, SPEEX_GET_FRAME_SIZE, &frameSize);
        if (frameSize <= 0 || frameSize > kWideBandFrame) {
            break;
        }
        // Zeroed, so samples beyond frameSize are defined even though they are never written out.
        float decoded[kWideBandFrame] = {};
        if (speex_decode(m_state, &m_bits, decoded) != 0) {
            break; // end of stream or a corrupt frame: nothing of it is written
        }
        int16_t samples[kWideBandFrame];
        for (int i = 0; i < frameSize; ++i) {
            // The decoded floats are on the 16-bit scale, so they only need rounding and clamping.
            samples[i] = SaturatingRound<int16_t>(decoded[i]);
        }
        output->PutBytes(samples, static_cast<uint32_t>(frameSize) * sizeof(int16_t));
        const int left = speex_bits_remaining(&m_bits);
        if (left >= remaining) {
            break; // a frame that read nothing would never end the loop
        }
        remaining = left;
    }
    if (remaining > kStaleBits) {
        speex_bits_reset(&m_bits);
    }
    // True only if at least one frame was written. A payload under 20 bits, or a failed first
    // frame, returns false.
    return output->GetSize() > 0;
}
