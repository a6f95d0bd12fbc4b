// Hostile sample sequences through both packagers: sequence headers, NAL units with any key
// flags and timestamps, AudioSpecificConfigs and access units, resets and restarts.

#include "media/AudioPackager.h"
#include "media/VideoPackager.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

// Each record is a four-byte head and its payload: an operation byte, a big-endian 16-bit
// timestamp and a length byte. A trailing head shorter than four bytes is ignored.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto video = CreateDashVideoPackager("fuzz", nullptr, true);
    auto audio = CreateDashAudioPackager("fuzz", nullptr, true);
    // Small fragment sizes make both packagers write segments after only a few samples, so segment
    // writing runs often.
    video->SetFragmentSize(2);
    audio->SetFragmentSize(3);
    size_t position = 0;
    while (position + 4 <= size) {
        const uint8_t operation = data[position];
        const uint32_t timestamp = uint32_t{data[position + 1]} << 8 | data[position + 2];
        // The length byte is clipped to the bytes left: a length of 200 with 50 bytes after the
        // head takes 50.
        const size_t length = std::min<size_t>(data[position + 3], size - position - 4);
        const uint8_t* bytes = data + position + 4;
        position += 4 + length;
        switch (operation % 6) {
        case 0:
            video->AddSample(true, kAvcSequenceHeader, timestamp, bytes, static_cast<uint32_t>(length));
            break;
        case 1:
            // Bit 0x80 sets the key flag independently of the case: 0x85 is case 1 keyed, 0x07
            // case 1 unkeyed.
            video->AddSample((operation & 0x80) != 0, kAvcNalUnits, timestamp, bytes, static_cast<uint32_t>(length));
            break;
        case 2:
            audio->WriteInitSegment(0, 0, 16, bytes, static_cast<uint32_t>(length));
            break;
        case 3:
            audio->AddSampleBytes(bytes, static_cast<uint32_t>(length), timestamp);
            break;
        case 4:
            video->SetMinFrameDuration(timestamp & 0xFF);
            break;
        default:
            // Reset leaves a packager not started, so Start follows to let later samples be queued
            // again.
            video->Reset();
            audio->Reset();
            video->Start();
            audio->Start();
            break;
        }
    }
    return 0;
}
