/*
 * Feeds any bytes to the AMF3 reader, aborts if it claims more bytes than given, then checks the
 * value's AMF0 rewrite.
 */
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::shared_ptr<IPropertyValue> value;
    if (NsKelCalvane::NsAmf::amf3Deserialize(NsFuzz::bufferOf(data, size), value) > size) {
        std::abort();
    }
    NsFuzz::checkRewrite(value);
    return 0;
}
