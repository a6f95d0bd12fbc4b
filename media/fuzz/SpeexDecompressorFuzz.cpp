// Arbitrary payloads through the Speex decoder.

#include "DecoderFuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzDecoder(0xB2, data, size);
    return 0;
}
