// Arbitrary payloads through the G711 decoder.

#include "DecoderFuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzDecoder(0x82, data, size);
    return 0;
}
