// Any PCM in pieces of any size through either encoder at any input format: no call may read
// or write outside its buffers, and each takes whole samples no more than it was given.

#include "media/AudioEncoder.h"

#include <boost/log/core.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    boost::log::core::get()->set_logging_enabled(false);
    const uint8_t choice = data[0];
    const uint8_t pieceUnit = data[1];
    data += 2;
    size -= 2;
    const auto encoder = CreateAudioEncoder((choice & 1) != 0 ? AudioCodec::Opus : AudioCodec::Nelly);
    const AudioFormat format{static_cast<SampleRateIndex>((choice >> 1) % 6), (choice & 0x10) != 0,
                             (choice & 0x20) != 0 ? 8 : 16};
    if (!encoder->Configure(format)) {
        return 0;
    }
    const uint64_t frame = format.stereo ? 4 : 2;
    CBuffer<unsigned char> pending;
    CBuffer<unsigned char> output;
    size_t at = 0;
    while (at < size) {
        const size_t piece = std::min<size_t>(size - at, 64 + static_cast<size_t>(pieceUnit) * 16);
        AppendToBuffer(pending, data + at, piece);
        at += piece;
        const uint64_t available = pending.UnreadCount();
        const uint64_t consumed = encoder->Encode(UnreadSpan(pending), output);
        if (consumed > available || consumed % frame != 0) {
            std::abort();
        }
        ConsumeFromBuffer(pending, consumed);
    }
    return 0;
}
