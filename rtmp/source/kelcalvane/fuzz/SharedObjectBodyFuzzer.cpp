/*
 * Feeds arbitrary bytes as the body of both shared-object message types. Whatever deserializes
 * must serialize again, and the only exception allowed is the AMF unencodable refusal; any other
 * exception aborts.
 */
#include "FuzzSupport.h"

#include "rtmp/RtmpMessage.h"
#include "rtmp/SharedObjectMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    for (unsigned type : {unsigned{Amf0SharedObject}, unsigned{Amf3SharedObject}}) {
        auto container = NsKelCalvane::deserializeContainerCommand(NsFuzz::bufferOf(data, size), type);
        if (!container) {
            continue;
        }
        // What was accepted encodes again (Status and unknown event types as empty records).
        try {
            NsKelCalvane::serializeContainerCommand(container);
        } catch (const Exception& e) {
            if (e.getCode() != NsKelCalvane::NsAmf::kAmfUnencodable) {
                std::abort();
            }
        }
    }
    return 0;
}
