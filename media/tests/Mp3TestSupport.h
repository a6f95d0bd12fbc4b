#pragma once
// Helpers of the MP3 decoder tests: test signals, MP3 files made by lame, the reference decode by
// libmpg123, our decode through the handle interface, and the comparison.

#include <cstdint>
#include <string>
#include <vector>

namespace mp3test {

struct EncodeOptions {
    uint32_t sampleRate = 44100;
    uint32_t channels = 2;
    std::string mode = "j"; // lame -m: s stereo, j joint stereo, m mono
    std::string rate = "-b 128"; // bit-rate options: "-b 64", "-V 2", ...
    bool crc = false;
    double seconds = 2.0;
};

// A loud test signal with tones, a noise floor and bursts (which make the encoder switch to short
// blocks), channels interleaved.
std::vector<int16_t> MakeSignal(uint32_t sampleRate, uint32_t channels, double seconds);

// The MP3 file lame makes of MakeSignal (no information tag), or empty when lame fails.
std::vector<uint8_t> EncodeWithLame(const EncodeOptions& options);

struct Pcm {
    std::vector<float> samples; // interleaved, 16-bit full scale
    uint32_t sampleRate = 0;
    uint32_t channels = 0;
};

// libmpg123's decode (gapless trimming off) of a whole file, as floats.
Pcm DecodeWithMpg123(const std::vector<uint8_t>& mp3);

struct OurDecode {
    std::vector<int16_t> samples;
    uint32_t sampleRate = 0;
    uint32_t channels = 0;
    std::vector<uint32_t> statuses; // every status of a decode call
};

// Our decode through the handle interface, fed in the given piece sizes (cycled), decoding every
// ready frame after each feed.
OurDecode DecodeWithHandle(const std::vector<uint8_t>& mp3, const std::vector<size_t>& pieces);

// Signal-to-noise ratio in dB of `ours` against `reference` over their common length, or -1 when
// they share nothing.
double SnrDb(const std::vector<int16_t>& ours, const std::vector<float>& reference);

// The frame boundaries of an MP3 file (offsets of each header), read by walking frame lengths.
std::vector<size_t> FrameOffsets(const std::vector<uint8_t>& mp3);

} // namespace mp3test
