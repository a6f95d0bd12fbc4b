// MP3 decoding speed in times real time: our decoder and libmpg123 (16-bit output) on the same
// lame-made files, in the same run. The "realtime" counter is seconds of audio per second.

#include "../tests/Mp3TestSupport.h"

#include "media/Mp3Decoder.h"

#include <benchmark/benchmark.h>
#include <mpg123.h>

#include <vector>

namespace {

// The encoded bytes and their length in seconds, which turns iterations into times real time.
struct BenchFile {
    std::vector<uint8_t> mp3;
    double seconds = 0.0;
};

const BenchFile& File(int which)
{
    // Encoded by lame once per process on first use. Both decoders then read identical bytes, and
    // File is called before the timed loop.
    static const BenchFile files[] = {
        {mp3test::EncodeWithLame({44100, 2, "j", "-b 128", false, 10.0}), 10.0},
        {mp3test::EncodeWithLame({44100, 2, "j", "-b 320", false, 10.0}), 10.0},
        {mp3test::EncodeWithLame({22050, 1, "m", "-b 32", false, 10.0}), 10.0},
    };
    return files[which];
}

// False, with the case failed, when lame made no file: its figures would be of nothing.
bool HasInput(benchmark::State& state, const BenchFile& file)
{
    if (file.mp3.empty()) {
        state.SkipWithError("lame made no MP3 file");
        return false;
    }
    return true;
}

// Fails the case when its decoder found no frame in the file.
void CheckDecoded(benchmark::State& state, size_t frames)
{
    if (frames == 0) {
        state.SkipWithError("no frame decoded");
    }
}

void OurDecoder(benchmark::State& state)
{
    const BenchFile& file = File(static_cast<int>(state.range(0)));
    if (!HasInput(state, file)) {
        return;
    }
    // Room for the largest frame's PCM, counted in int16 elements.
    std::vector<int16_t> pcm(kMp3MaxFramePcmBytes / 2);
    Mp3DecoderHandle* handle = nullptr;
    Mp3DecoderCreate(&handle);
    size_t frames = 0;
    for (auto _ : state) {
        // Restarted so each iteration decodes the file from its start.
        Mp3DecoderRestart(handle);
        size_t offset = 0;
        while (offset < file.mp3.size()) {
            // Feed returns the bytes it took. The outer loop keeps feeding the remainder, and the
            // inner loop drains every frame ready after each feed.
            offset += Mp3DecoderFeed(handle, file.mp3.data() + offset, static_cast<uint32_t>(file.mp3.size() - offset));
            while (Mp3DecoderSync(handle) == kMp3Ok) {
                uint32_t bytes = 0;
                Mp3DecodeFrame(handle, pcm.data(), kMp3MaxFramePcmBytes, &bytes);
                ++frames;
            }
        }
        benchmark::DoNotOptimize(pcm.data());
    }
    Mp3DecoderDestroy(handle);
    CheckDecoded(state, frames);
    // Audio seconds per second. For example, 100 iterations of a 10 s file in 0.5 s give 2000
    // times real time.
    state.counters["realtime"] = benchmark::Counter(file.seconds * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
    // Frames add up over all iterations, so dividing gives frames per pass.
    state.counters["frames"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
}

void Mpg123Decoder(benchmark::State& state)
{
    const BenchFile& file = File(static_cast<int>(state.range(0)));
    if (!HasInput(state, file)) {
        return;
    }
    int error = 0;
    mpg123_handle* handle = mpg123_new(nullptr, &error);
    // Gapless trimming is removed so mpg123 outputs whole frames.
    mpg123_param(handle, MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0);
    mpg123_param(handle, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    // Clearing all formats and then allowing only signed 16-bit at the files' two rates makes
    // mpg123 produce 16-bit output.
    mpg123_format_none(handle);
    mpg123_format(handle, 44100, MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    mpg123_format(handle, 22050, MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    size_t frames = 0;
    for (auto _ : state) {
        mpg123_open_feed(handle);
        mpg123_feed(handle, file.mp3.data(), file.mp3.size());
        for (;;) {
            off_t number = 0;
            unsigned char* audio = nullptr;
            size_t bytes = 0;
            const int result = mpg123_decode_frame(handle, &number, &audio, &bytes);
            // The format change comes without a frame. Any other non-OK result, including running
            // out of fed data, ends the pass.
            if (result == MPG123_NEW_FORMAT) {
                continue;
            }
            if (result != MPG123_OK) {
                break;
            }
            ++frames;
            benchmark::DoNotOptimize(audio);
        }
        // Closed so the next open_feed starts a new stream.
        mpg123_close(handle);
    }
    mpg123_delete(handle);
    CheckDecoded(state, frames);
    state.counters["realtime"] = benchmark::Counter(file.seconds * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
    state.counters["frames"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
}

// 0: 44.1 kHz joint stereo 128 kbit/s; 1: the same at 320 kbit/s; 2: 22.05 kHz mono 32 kbit/s.
BENCHMARK(OurDecoder)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(Mpg123Decoder)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

} // namespace
