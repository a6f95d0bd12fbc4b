#pragma once
// G.711 audio (FLV sound formats 7, A-law, and 8, mu-law) at 8 kHz: one sample per byte,
// delayed by 30 samples through a delay line that runs across payloads of any length.

#include "media/AudioDecoder.h"

#include <array>

class CG711Decompressor : public CAudioDecoderBase {
public:
    static constexpr int kDelaySamples = 30;

    explicit CG711Decompressor(const AudioTagHeader& header);

    // Exactly 2 bytes of output per payload byte; true also for an empty payload.
    bool Decode(const uint8_t* payload, uint32_t length, const std::shared_ptr<CRandomAccessStream>& output) override;

private:
    bool m_aLaw;
    std::array<int16_t, kDelaySamples> m_delay{};
    int m_delayPosition = 0;
};

// The G.711 expansions of one code byte to a 16-bit sample.
int16_t ExpandALaw(uint8_t code);
int16_t ExpandMuLaw(uint8_t code);
