/*
 * Decodes a Nellymoser payload into 16-bit PCM in an output stream, one fixed-size block at a
 * time. The handle's state carries the transform overlap between blocks and between calls. Without
 * a handle, every block becomes silence of the same length.
 */
#include "media/NellyDecompressor.h"

#include "media/NellyCodec.h"
#include "platform/RandomAccessStream.h"

#include <cstring>

CNellyDecompressor::CNellyDecompressor(const AudioTagHeader& header) : CAudioDecoderBase(header)
{
    NellyDecoderCreate(&m_handle); // on failure the handle stays null and blocks decode to silence
}

CNellyDecompressor::~CNellyDecompressor()
{
    if (m_handle != nullptr) {
        NellyDecoderDestroy(&m_handle);
    }
}

bool CNellyDecompressor::Decode(const uint8_t* payload, uint32_t length,
                                const std::shared_ptr<CRandomAccessStream>& output)
{
    if (length < kNellyBlockBytes || IsOversizedAudioPayload(length, "Nellymoser")) {
        return false;
    }
    constexpr uint32_t kBlockPcmBytes = kNellySamplesPerBlock * sizeof(int16_t);
    // Trailing bytes beyond the last whole block are ignored.
    const uint32_t blocks = length / kNellyBlockBytes;
    output->Resize(blocks * kBlockPcmBytes);
    uint8_t* pcm = output->GetData();
    for (uint32_t i = 0; i < blocks; ++i, pcm += kBlockPcmBytes) {
        if (m_handle == nullptr) {
            std::memset(pcm, 0, kBlockPcmBytes);
            continue;
        }
        float decoded[kNellySamplesPerBlock];
        // Each block is read from its own first bit. The cursor wraps within the block's length
        // and never reaches the next block.
        uint16_t byte = 0;
        uint8_t bit = 0;
        NellyDecodeBlock(m_handle->state, decoded, payload + i * kNellyBlockBytes, byte, bit, kNellyBlockBytes);
        int16_t samples[kNellySamplesPerBlock];
        for (int s = 0; s < kNellySamplesPerBlock; ++s) {
            // NellySampleFromFloat saturates to the 16-bit range.
            samples[s] = NellySampleFromFloat(decoded[s]);
        }
        std::memcpy(pcm, samples, kBlockPcmBytes);
    }
    return true;
}
