#pragma once
// Feeds fuzz input to one decoder as a sequence of payloads (each a 2-byte big-endian length
// and its bytes), so state kept across payloads is exercised too, and checks the one promise
// every decoder makes: whole 16-bit samples inside the stream.

#include "media/AudioDecoderFactory.h"
#include "platform/RandomAccessStream.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

inline void FuzzDecoder(int32_t header, const uint8_t* data, size_t size)
{
    const auto decoder = CreateAudioDecoder(AudioTagHeader{header});
    if (decoder == nullptr) {
        std::abort();
    }
    auto stream = CreateRandomAccessStream();
    while (size >= 2) {
        size_t length = (static_cast<size_t>(data[0]) << 8) | data[1];
        data += 2;
        size -= 2;
        if (length > size) {
            length = size;
        }
        if (decoder->Decode(data, static_cast<uint32_t>(length), stream) &&
            (stream->GetSize() % 2 != 0 || stream->GetSize() > stream->GetCapacity())) {
            std::abort();
        }
        data += length;
        size -= length;
    }
}
