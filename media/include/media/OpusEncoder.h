#pragma once
// Opus through libopus: 48 kHz, 64 kb/s, one packet per exactly 40 ms of input. Input at
// another rate is resampled to 48 kHz first.

#include "media/AudioEncoder.h"

#include <vector>

struct OpusEncoder;

class COpusEncoder : public CAudioEncoder {
public:
    COpusEncoder() = default;
    ~COpusEncoder() override;

    std::chrono::milliseconds GetFrameDuration() const override { return std::chrono::milliseconds(40); }
    AudioCodec GetCodec() const override { return AudioCodec::Opus; }
    // 40 ms of input at the input format, whatever is available.
    uint64_t GetFrameBytes(uint64_t available) const override;
    std::optional<AudioFormat> CreateCodec(const AudioFormat& input) override;
    // Exactly 40 ms at 48 kHz, else nothing.
    uint64_t EncodeFrame(const DataSpan& pcm, DataSpan& encoded) override;

private:
    struct FreeEncoder {
        void operator()(OpusEncoder* encoder) const;
    };

    std::unique_ptr<OpusEncoder, FreeEncoder> m_encoder;
    std::vector<int16_t> m_samples; // one frame, aligned for libopus
};
