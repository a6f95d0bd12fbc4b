/*
 * Expands G.711 A-law or mu-law bytes into 16-bit PCM, choosing the law once from the audio tag
 * header. Each output sample passes through a ring of kDelaySamples entries, so the output lags
 * the input by that many samples, and the ring carries over from one Decode call to the next.
 */
#include "media/G711Decompressor.h"

#include "platform/RandomAccessStream.h"

#include <cstring>

int16_t ExpandALaw(uint8_t code)
{
    // Example: code 0xD5 gives value 0x80, which is segment 0 and magnitude 8, and the set sign
    // bit returns +8.
    const int value = code ^ 0x55; // even bits are inverted on the line
    const int segment = (value & 0x70) >> 4;
    int magnitude = (value & 0x0F) << 4;
    if (segment == 0) {
        magnitude += 8;
    } else {
        magnitude = (magnitude + 0x108) << (segment - 1);
    }
    return static_cast<int16_t>((value & 0x80) != 0 ? magnitude : -magnitude);
}

int16_t ExpandMuLaw(uint8_t code)
{
    constexpr int kBias = 0x84;
    // Example: code 0xFF gives value 0, so the magnitude is 0x84 and the result is 0x84 - 0x84 =
    // 0.
    const int value = static_cast<uint8_t>(~code);
    const int magnitude = (((value & 0x0F) << 3) + kBias) << ((value & 0x70) >> 4);
    return static_cast<int16_t>((value & 0x80) != 0 ? kBias - magnitude : magnitude - kBias);
}

CG711Decompressor::CG711Decompressor(const AudioTagHeader& header)
    : CAudioDecoderBase(header), m_aLaw(GetCodecFromHeader(header) == AudioCodec::G711A)
{
}

bool CG711Decompressor::Decode(const uint8_t* payload, uint32_t length,
                               const std::shared_ptr<CRandomAccessStream>& output)
{
    // An oversized payload leaves an empty output and returns false.
    if (IsOversizedAudioPayload(length, "G.711")) {
        output->Resize(0);
        return false;
    }
    output->Resize(length * sizeof(int16_t));
    uint8_t* samples = output->GetData();
    for (uint32_t i = 0; i < length; ++i) {
        const int16_t sample = m_aLaw ? ExpandALaw(payload[i]) : ExpandMuLaw(payload[i]);
        // The sample written out is the one stored kDelaySamples bytes earlier, and the new sample
        // takes its slot.
        const int16_t delayed = m_delay[static_cast<size_t>(m_delayPosition)];
        m_delay[static_cast<size_t>(m_delayPosition)] = sample;
        m_delayPosition = (m_delayPosition + 1) % kDelaySamples;
        // memcpy writes each sample in host byte order and avoids an unaligned int16_t store.
        std::memcpy(samples + i * sizeof(int16_t), &delayed, sizeof(delayed));
    }
    return true;
}
