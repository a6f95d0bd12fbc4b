// The MP3 decompressor on hostile input, two ways chosen by the first byte: arbitrary bytes cut
// into messages, or frames behind valid Layer III headers (so the search succeeds and the frame
// decoding itself meets arbitrary side information and main data). PCM never holds -32768.

#include "media/Mp3Decompressor.h"
#include "platform/RandomAccessStream.h"

#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Aborting turns a broken promise into a crash the fuzzer records.
void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

// The decoder keeps its state across messages. Each must decode, give whole 16-bit samples and
// never -32768, and any reported format must be 8-48 kHz with one or two channels.
void decodeMessage(CMp3Decompressor& decoder, const uint8_t* bytes, size_t length,
                   const std::shared_ptr<CRandomAccessStream>& output)
{
    check(decoder.Decode(bytes, static_cast<uint32_t>(length), output));
    check(output->GetSize() % 2 == 0);
    for (uint32_t i = 0; i + 1 < output->GetSize(); i += 2) {
        int16_t sample = 0;
        // Copying avoids an unaligned 16-bit read from the byte data.
        std::memcpy(&sample, output->GetData() + i, 2);
        check(sample != -32768);
    }
    uint32_t rate = 0;
    uint32_t channels = 0;
    if (decoder.GetDecodedFormat(rate, channels)) {
        check(rate >= 8000 && rate <= 48000 && (channels == 1 || channels == 2));
    }
}

// Frames of the length the header gives, their bodies taken from the input in turn.
std::vector<uint8_t> frameStream(const uint8_t* data, size_t size)
{
    // MPEG version field codes: 3 is MPEG-1, 2 is MPEG-2, 0 is MPEG-2.5.
    static constexpr uint32_t kVersions[3] = {3, 2, 0};
    const uint32_t version = kVersions[data[0] % 3];
    // The bitrate index stays within 1-14, avoiding free format (0) and the invalid 15.
    const uint32_t rateIndex = 1 + data[1] % 14;
    // The frequency index stays within 0-2, avoiding the reserved 3.
    const uint32_t frequency = (data[1] >> 4) % 3;
    const uint32_t header = 0xFFE00000u | (version << 19) | (1u << 17) | (static_cast<uint32_t>(data[0] >> 7) << 16) |
                            (rateIndex << 12) | (frequency << 10) | (uint32_t{data[2]} & 0x3FF);
    static constexpr uint32_t kRates[2][15] = {{0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
                                               {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}};
    static constexpr uint32_t kFrequencies[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};
    const uint32_t versionIndex = version == 3 ? 0 : (version == 2 ? 1 : 2);
    const uint32_t samples = versionIndex == 0 ? 1152 : 576;
    // For example, MPEG-1 at index 9 (128 kbps) and 44100 Hz gives 1152 * 16000 / 44100 = 417
    // bytes.
    const uint32_t frameBytes = samples * (kRates[versionIndex != 0][rateIndex] * 1000 / 8) /
                                    kFrequencies[versionIndex][frequency] + ((header >> 9) & 1);
    std::vector<uint8_t> stream;
    // Bodies start after the three bytes that built the header.
    size_t at = 3;
    // Four frames share one header, and their bodies use up the input in turn, padded with zeros
    // once it runs out.
    for (int frame = 0; frame < 4; ++frame) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            stream.push_back(static_cast<uint8_t>(header >> shift));
        }
        for (uint32_t i = 4; i < frameBytes; ++i) {
            stream.push_back(at < size ? data[at++] : 0);
        }
    }
    return stream;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) {
        return 0;
    }
    // Sound format 2 (MP3), rate bits 3, 16-bit and stereo.
    CMp3Decompressor decoder(AudioTagHeader{0x2F});
    auto output = std::make_shared<CRandomAccessStream>();
    // Bit 0x40 picks frame mode. The same byte also chooses the version and protection bit there.
    if (data[0] & 0x40) {
        const std::vector<uint8_t> stream = frameStream(data, size);
        decodeMessage(decoder, stream.data(), stream.size(), output);
        return 0;
    }
    size_t at = 1;
    while (at < size) {
        // Message lengths run from 1 to 2041: a length byte of 5 gives 41 bytes, clipped to what
        // is left.
        const size_t length = 1 + data[at++] * 8u;
        const size_t taken = std::min(length, size - at);
        decodeMessage(decoder, data + at, taken, output);
        at += taken;
    }
    return 0;
}
