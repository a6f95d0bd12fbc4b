// Arbitrary payloads through the Opus decoder.

#include "DecoderFuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzDecoder(0xC3, data, size);
    return 0;
}
