#pragma once
// Speex audio (FLV sound format 11): wide band (16 kHz) through libspeex, 320 samples per
// frame, every frame of a payload decoded.

#include "media/AudioDecoder.h"

#include <speex/speex_bits.h>

class CSpeexDecompressor : public CAudioDecoderBase {
public:
    explicit CSpeexDecompressor(const AudioTagHeader& header);
    ~CSpeexDecompressor() override;
    CSpeexDecompressor(const CSpeexDecompressor&) = delete;
    CSpeexDecompressor& operator=(const CSpeexDecompressor&) = delete;

    // An empty payload goes on with the bits left by the previous one. False when no whole
    // frame decoded.
    bool Decode(const uint8_t* payload, uint32_t length, const std::shared_ptr<CRandomAccessStream>& output) override;

private:
    void* m_state = nullptr;
    SpeexBits m_bits{};
};
