#pragma once
// Nellymoser through our own codec core: mono 16-bit PCM in whole blocks of 256 samples, at
// least four per frame, 64 bytes per block. Input at 48 or 96 kHz is coded at 44.1 kHz.

#include "media/AudioEncoder.h"

struct NellyHandle;

class CNellyCompressor : public CAudioEncoder {
public:
    CNellyCompressor() = default;
    ~CNellyCompressor() override;

    std::chrono::milliseconds GetFrameDuration() const override { return std::chrono::milliseconds(46); }
    AudioCodec GetCodec() const override { return AudioCodec::Nelly; }
    // The input bytes that give the most whole blocks at the codec's rate, at least four.
    uint64_t GetFrameBytes(uint64_t available) const override;
    std::optional<AudioFormat> CreateCodec(const AudioFormat& input) override;
    // Every whole block of the span; bytes after the last one are left.
    uint64_t EncodeFrame(const DataSpan& pcm, DataSpan& encoded) override;

private:
    NellyHandle* m_handle = nullptr;
};
