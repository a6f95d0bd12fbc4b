/*
 * Feeds any bytes to the AMF0 value reader. It aborts when a successful read claims more bytes
 * than given, then checks that the value writes back stably.
 */
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::shared_ptr<IPropertyValue> value;
    const unsigned consumed = NsKelCalvane::NsAmf::amfDeserialize(NsFuzz::bufferOf(data, size), value);
    if (consumed != NsKelCalvane::NsAmf::kAmfFailure && consumed > size) {
        std::abort();
    }
    NsFuzz::checkRewrite(value);
    return 0;
}
