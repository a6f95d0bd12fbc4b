/*
 * Builds a packager sample that owns a copy of the given bytes in a shared buffer, so the caller's
 * memory may be reused once the call returns.
 */
#include "media/PackagerSample.h"

#include "rtmp/Exception.h"

#include <cstring>
#include <new>

PackagerSample MakePackagerSample(PackagerSampleKind kind, bool keyFrame, const uint8_t* bytes, uint32_t length,
                                  uint32_t timestamp, uint32_t duration)
{
    PackagerSample sample;
    sample.kind = kind;
    sample.keyFrame = keyFrame ? 1 : 0;
    try {
        sample.data = std::make_shared<CBuffer<unsigned char>>(length);
    } catch (const std::bad_alloc&) {
        // An allocation failure is raised as the project's out-of-memory error instead of
        // std::bad_alloc.
        NsCommon::throwOutOfMemory();
    }
    // The copy is skipped for length 0, where bytes may be null.
    if (length > 0) {
        std::memcpy(sample.data->data, bytes, length);
    }
    sample.timestamp = timestamp;
    sample.duration = duration;
    return sample;
}
