/*
 * Wraps the Nellymoser encoder handle for a compressor. CreateCodec opens the handle and picks a
 * codec rate, moving 48000 and 96000 Hz input to 44100 Hz. GetFrameBytes sizes each chunk of
 * input, and EncodeFrame turns that chunk into whole blocks in m_output.
 */
#include "media/NellyCompressor.h"

#include "media/NellyCodec.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

constexpr uint64_t kBlockPcmBytes = kNellySamplesPerBlock * sizeof(int16_t);
constexpr uint64_t kMinimumBlocks = 4;

} // namespace

CNellyCompressor::~CNellyCompressor()
{
    if (m_handle != nullptr) {
        NellyEncoderDestroy(&m_handle);
    }
}

uint64_t CNellyCompressor::GetFrameBytes(uint64_t available) const
{
    const double ratio = static_cast<double>(GetSampleRateOfIndex(GetCodecFormat().rate)) /
                         static_cast<double>(GetSampleRateOfIndex(GetInputFormat().rate));
    const double codecBytes = std::floor(static_cast<double>(available) * ratio);
    if (codecBytes > static_cast<double>(UINT32_MAX)) {
        return 0; // far more than one call should take; the caller's input is not sane
    }
    // The byte count at codec rate is rounded down to whole blocks. With 48000 Hz input and 44100
    // Hz codec rate the ratio is 0.91875, so 10000 input bytes correspond to 9187 codec bytes
    // before this rounding.
    const uint64_t wholeBlockBytes = static_cast<uint64_t>(codecBytes) / kBlockPcmBytes * kBlockPcmBytes;
    if (wholeBlockBytes < kMinimumBlocks * kBlockPcmBytes) {
        return 0;
    }
    // Whole input frames only, so the caller's PCM stays aligned on its samples.
    const uint64_t frame = FrameBytesOf(GetInputFormat());
    // Converts back to input bytes, rounded up so those blocks are fully covered, then up again to
    // whole input frames. The result is capped at the whole frames actually available.
    const auto needed = static_cast<uint64_t>(std::ceil(static_cast<double>(wholeBlockBytes) / ratio));
    const uint64_t wanted = (needed + frame - 1) / frame * frame;
    const uint64_t usable = available / frame * frame;
    return wanted < usable ? wanted : usable;
}

std::optional<AudioFormat> CNellyCompressor::CreateCodec(const AudioFormat& input)
{
    // A compressor that already holds a handle refuses a second CreateCodec.
    if (m_handle != nullptr || NellyEncoderCreate(&m_handle) != kNellyOk) {
        return std::nullopt;
    }
    AudioFormat codec = input;
    if (codec.rate == SampleRateIndex::Rate48000 || codec.rate == SampleRateIndex::Rate96000) {
        codec.rate = SampleRateIndex::Rate44100;
    }
    return codec;
}

uint64_t CNellyCompressor::EncodeFrame(const DataSpan& pcm, DataSpan& encoded)
{
    encoded = {};
    if (m_handle == nullptr) {
        return 0;
    }
    const uint64_t blocks = pcm.length / kBlockPcmBytes;
    m_output.SetSize(blocks * kNellyBlockBytes);
    m_output.SetSize(0);
    for (uint64_t b = 0; b < blocks; ++b) {
        int16_t samples[kNellySamplesPerBlock];
        std::memcpy(samples, pcm.data + b * kBlockPcmBytes, kBlockPcmBytes);
        uint8_t block[kNellyBlockBytes] = {};
        NellyParams params;
        params.pcm = samples;
        params.block = block;
        params.blockLength = kNellyBlockBytes;
        // A block whose encode call fails is left out of the output, but its input still counts as
        // consumed.
        if (NellyEncode(&params, m_handle) == kNellyOk) {
            AppendToBuffer(m_output, block, kNellyBlockBytes);
        }
    }
    encoded = UnreadSpan(m_output);
    // Only whole blocks are consumed; bytes past the last whole block stay with the caller.
    return blocks * kBlockPcmBytes;
}
