/*
 * Decodes arbitrary bytes as a user argument list. When a list comes back, any empty entry aborts,
 * and each value goes through the rewrite check.
 */
#include "FuzzSupport.h"

#include "rtmp/UserArguments.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto values = NsKelCalvane::NsAmf::getDeserializedUserArguments(NsFuzz::bufferOf(data, size));
    if (!values) {
        return 0;
    }
    for (const auto& value : *values) {
        if (!value) {
            std::abort();  // the list stops before empty values
        }
        NsFuzz::checkRewrite(value);
    }
    return 0;
}
