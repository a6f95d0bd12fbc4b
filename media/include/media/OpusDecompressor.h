#pragma once
// Opus audio (this system's FLV sound format 12) through libopus at 48 kHz: one packet per
// payload, up to the 120 ms Opus allows.

#include "media/AudioDecoder.h"

#include <memory>
#include <vector>

struct OpusDecoder;

class COpusDecompressor : public CAudioDecoderBase {
public:
    explicit COpusDecompressor(const AudioTagHeader& header);
    ~COpusDecompressor() override;
    COpusDecompressor(const COpusDecompressor&) = delete;
    COpusDecompressor& operator=(const COpusDecompressor&) = delete;

    // False for an empty payload, a packet libopus refuses, or a rate libopus does not serve.
    bool Decode(const uint8_t* payload, uint32_t length, const std::shared_ptr<CRandomAccessStream>& output) override;

private:
    struct FreeDecoder {
        void operator()(OpusDecoder* decoder) const;
    };

    int m_channels;
    std::unique_ptr<OpusDecoder, FreeDecoder> m_decoder;
    std::vector<int16_t> m_samples;
};
