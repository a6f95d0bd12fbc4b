// Audio messages as a server may send them, of any codec and size, with gaps between them and
// the premix rate changing, through one stream's premix path: no call may read or write
// outside its buffers, and every delivery is whole 16-bit samples.
//
// Input: records of a flags byte (bit 0: a gap before the message; bits 1-2: the premix rate),
// a 2-byte big-endian length and the message (its first byte the FLV audio header byte).

#include "bridge/PremixAudioPath.h"

#include <boost/log/core.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    boost::log::core::get()->set_logging_enabled(false);
    static constexpr uint32_t kRates[] = {22050, 48000, 44100, 11025};
    NsBridge::CPremixAudioPath path;
    const auto deliver = [](uint32_t, const DataSpan& pcm) {
        if (pcm.length % 2 != 0 || (pcm.length > 0 && pcm.data == nullptr)) {
            std::abort();
        }
    };
    while (size >= 3) {
        const uint8_t flags = data[0];
        size_t length = (static_cast<size_t>(data[1]) << 8) | data[2];
        data += 3;
        size -= 3;
        if (length > size) {
            length = size;
        }
        if ((flags & 1) != 0) {
            path.markGap();
        }
        path.handleAudio(0, data, static_cast<uint32_t>(length), kRates[(flags >> 1) & 3], deliver);
        data += length;
        size -= length;
    }
    return 0;
}
