// Hostile bytes as an avcC record (and, when it parses, its init segment), as a bare SPS and
// as an AudioSpecificConfig.

#include "media/AacFrameDuration.h"
#include "media/AvcConfig.h"
#include "media/H264Sps.h"
#include "media/Mp4SegmentWriter.h"

#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto length = static_cast<uint32_t>(size);

    AvcConfig config;
    if (ParseAvcConfig(config, data, length) != 0) {
        CRandomAccessStream stream;
        WriteVideoInitSegment(config, stream);
    }

    H264SpsInfo info;
    H264BitReader reader(data, static_cast<int>(size));
    ParseSps(reader, info);

    AacFrameDuration(data, length);
    return 0;
}
