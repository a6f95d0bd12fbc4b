// Arbitrary payloads through the Nellymoser decoder, and single blocks read from any start
// position of the handle API.

#include "DecoderFuzzInput.h"

#include "media/NellyCodec.h"

namespace {

uint32_t FixedTick()
{
    return 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    NellySetTickSource(&FixedTick);
    FuzzDecoder(0x6A, data, size);
    if (size >= 3 + kNellyBlockBytes) {
        NellyHandle* handle = nullptr;
        NellyDecoderCreate(&handle);
        uint8_t block[kNellyBlockBytes];
        std::memcpy(block, data + 3, sizeof(block));
        int16_t pcm[kNellySamplesPerBlock];
        NellyParams params;
        params.pcm = pcm;
        params.block = block;
        params.blockLength = static_cast<uint16_t>(data[0] % (kNellyBlockBytes + 1));
        params.readByte = data[1];
        params.readBit = data[2];
        NellyDecode(&params, handle);
        NellyDecoderDestroy(&handle);
    }
    return 0;
}
