// Arbitrary PCM through the reformatter, the resampler and the transform, with formats,
// channels and rates taken from the first bytes; the input is cut into several calls.

#include "media/AudioReformatter.h"
#include "media/AudioTransform.h"
#include "media/Resampler.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace {

constexpr uint32_t kRates[] = {5512, 8000, 11025, 14700, 16000, 22050, 44100, 48000, 96000};

uint32_t RateOf(uint8_t byte)
{
    // The byte modulo the table size picks one of the nine rates.
    return kRates[byte % (sizeof(kRates) / sizeof(kRates[0]))];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 6) {
        return 0;
    }
    const auto inputFormat = static_cast<SampleFormat>(data[0] % 6);
    const auto outputFormat = static_cast<SampleFormat>(data[1] % 6);
    // The low two bits and the next two bits of byte 2 give 0 to 3 channels each, so zero channels
    // is also reached.
    const int32_t inputChannels = data[2] % 4;
    const int32_t outputChannels = (data[2] >> 2) % 4;
    const uint32_t inputRate = RateOf(data[3]);
    const uint32_t outputRate = RateOf(data[4]);
    // Each call gets 1 to 256 bytes; the last piece may be shorter.
    const size_t piece = 1 + data[5];
    data += 6;
    size -= 6;

    details::CAudioReformatter reformatter(inputFormat, inputChannels, outputFormat, outputChannels);
    const auto resampler = CreateResampler(inputFormat, inputChannels, inputRate, outputRate);
    CAudioTransform transform(1, static_cast<int32_t>(inputRate), inputChannels, 1, static_cast<int32_t>(outputRate),
                              outputChannels);
    CBuffer<unsigned char> output;
    for (size_t at = 0; at < size; at += piece) {
        const DataSpan span{data + at, std::min(piece, size - at)};
        // An abort makes the fuzzer record a size above capacity as a crash.
        if (reformatter.Process(span, output) && output.size > output.capacity) {
            std::abort();
        }
        if (resampler->Process(span, output) && output.size > output.capacity) {
            std::abort();
        }
        DataSpan used = span;
        const auto& result = transform.Process(used);
        // A valid transform must consume the whole span it is given.
        if (result.size > result.capacity || (transform.IsValid() && used.length != 0)) {
            std::abort();
        }
    }
    return 0;
}
