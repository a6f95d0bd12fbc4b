#pragma once
// Nellymoser audio (FLV sound formats 4, 5 and 6): 256 samples per whole 64-byte block.

#include "media/AudioDecoder.h"

struct NellyHandle;

class CNellyDecompressor : public CAudioDecoderBase {
public:
    explicit CNellyDecompressor(const AudioTagHeader& header);
    ~CNellyDecompressor() override;
    CNellyDecompressor(const CNellyDecompressor&) = delete;
    CNellyDecompressor& operator=(const CNellyDecompressor&) = delete;

    // False for fewer than 64 bytes; trailing bytes after the last whole block are ignored.
    // Without a codec handle (creation failed) the blocks decode to silence.
    bool Decode(const uint8_t* payload, uint32_t length, const std::shared_ptr<CRandomAccessStream>& output) override;

private:
    NellyHandle* m_handle = nullptr;
};
