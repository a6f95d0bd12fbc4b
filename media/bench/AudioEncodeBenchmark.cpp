// What encoding the premixed audio of one browser costs: mixed 16-bit mono at the premix rate
// fed in mixer-sized pieces. The "x_realtime" counter is seconds of audio encoded per second
// of CPU.

#include "media/AudioEncoder.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

constexpr double kSeconds = 10.0;

std::vector<int16_t> Mixed(uint32_t rate)
{
    std::vector<int16_t> samples(static_cast<size_t>(kSeconds * rate));
    uint32_t noise = 1;
    for (size_t n = 0; n < samples.size(); ++n) {
        noise = noise * 1664525u + 1013904223u;
        const double t = static_cast<double>(n) / rate;
        samples[n] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 330 * t) + 4000 * std::sin(2 * M_PI * 1250 * t) +
                                          500.0 * (static_cast<int32_t>(noise) / 2147483648.0));
    }
    return samples;
}

// args: codec number, premix rate index.
void EncodePremix(benchmark::State& state)
{
    const auto codec = static_cast<AudioCodec>(state.range(0));
    const auto rate = static_cast<SampleRateIndex>(state.range(1));
    const uint32_t hz = GetSampleRateOfIndex(rate);
    const auto pcm = Mixed(hz);
    const auto* bytes = reinterpret_cast<const unsigned char*>(pcm.data());
    const uint64_t total = pcm.size() * 2;
    const uint64_t tick = hz / 50 * 2; // 20 ms of mixed samples per call
    for (auto _ : state) {
        const auto encoder = CreateAudioEncoder(codec);
        encoder->Configure({rate, false, 16});
        CBuffer<unsigned char> pending;
        CBuffer<unsigned char> output;
        for (uint64_t at = 0; at < total; at += tick) {
            AppendToBuffer(pending, bytes + at, std::min(tick, total - at));
            ConsumeFromBuffer(pending, encoder->Encode(UnreadSpan(pending), output));
            benchmark::DoNotOptimize(output.data);
        }
    }
    state.counters["x_realtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(std::string(GetCodecName(codec)) + " " + std::to_string(hz) + " Hz");
}

} // namespace

BENCHMARK(EncodePremix)
    ->Args({static_cast<int>(AudioCodec::Opus), static_cast<int>(SampleRateIndex::Rate48000)})
    ->Args({static_cast<int>(AudioCodec::Nelly), static_cast<int>(SampleRateIndex::Rate22050)})
    ->Unit(benchmark::kMillisecond);
