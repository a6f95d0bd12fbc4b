// What one browser with premixed audio costs: two received streams (Nellymoser at 22050 Hz
// and Opus at 48000 Hz) through their premix paths (decoded, converted to 16-bit mono at the
// premix rate), mixed every 20 ms and encoded as the browser asked (Opus or Nellymoser). The "x_realtime" counter is
// seconds of mixed audio per second of CPU.

#include "bridge/PremixAudioPath.h"
#include "bridge/PremixBuffers.h"

#include "media/AudioEncoder.h"

#include <benchmark/benchmark.h>
#include <boost/log/core.hpp>

#include <cmath>
#include <vector>

namespace {

// Length of each generated stream and the span the mixing loop covers. At 50 passes per second, 10
// s would be 500 passes; the loop runs 5 fewer.
constexpr double kSeconds = 10.0;

// A received stream: its FLV audio tag bodies, made with our own encoders.
std::vector<std::vector<uint8_t>> StreamOf(AudioCodec codec, SampleRateIndex rate, double frequency)
{
    // The tone is a sine of amplitude 8000 at the index's sample rate. For 440 Hz at 22050 Hz, one
    // period is about 50.1 samples.
    const uint32_t hz = GetSampleRateOfIndex(rate);
    std::vector<int16_t> pcm(static_cast<size_t>(kSeconds * hz));
    for (size_t i = 0; i < pcm.size(); ++i) {
        pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * frequency * static_cast<double>(i) / hz));
    }
    const auto encoder = CreateAudioEncoder(codec);
    encoder->Configure({rate, false, 16});
    std::vector<std::vector<uint8_t>> tags;
    CBuffer<unsigned char> pending;
    CBuffer<unsigned char> output;
    const auto* bytes = reinterpret_cast<const unsigned char*>(pcm.data());
    // Bytes in 20 ms of 16-bit mono. At 22050 Hz that is 441 samples, or 882 bytes; at 48000 Hz it
    // is 960 samples, or 1920 bytes. The last piece is cut to what remains.
    const uint64_t piece = hz / 50 * 2;
    for (uint64_t at = 0; at < pcm.size() * 2; at += piece) {
        AppendToBuffer(pending, bytes + at, std::min<uint64_t>(piece, pcm.size() * 2 - at));
        // Encode reports how many bytes it took. Whatever it left stays in pending, ahead of the
        // next piece.
        ConsumeFromBuffer(pending, encoder->Encode(UnreadSpan(pending), output));
        // A call may yield no output, and only calls that do become a tag.
        if (output.UnreadCount() > 0) {
            tags.emplace_back(output.data + output.offset, output.data + output.size);
        }
    }
    return tags;
}

// The state of one received stream across passes. next indexes the next tag to feed. delivered
// counts samples already handed to the premix buffers.
struct ReceivedStream {
    std::string nsId;
    const std::vector<std::vector<uint8_t>>* tags;
    NsBridge::CPremixAudioPath path;
    size_t next = 0;
    uint64_t delivered = 0; // samples at the premix rate
};

// args: premix codec number.
void PremixedBrowser(benchmark::State& state)
{
    const auto codec = static_cast<AudioCodec>(state.range(0));
    // The premix runs at 48000 Hz for Opus and at 22050 Hz for any other codec.
    const SampleRateIndex rateIndex = codec == AudioCodec::Opus ? SampleRateIndex::Rate48000 : SampleRateIndex::Rate22050;
    const uint32_t rate = GetSampleRateOfIndex(rateIndex);
    const auto nelly = StreamOf(AudioCodec::Nelly, SampleRateIndex::Rate22050, 440);
    const auto opus = StreamOf(AudioCodec::Opus, SampleRateIndex::Rate48000, 1000);
    boost::log::core::get()->set_logging_enabled(false); // decoders log each creation
    // Samples per 20 ms pass at the premix rate, so 960 for Opus and 441 for Nelly.
    const uint64_t pass = rate / 50;
    const uint64_t passes = static_cast<uint64_t>(kSeconds * 50) - 5;

    for (auto _ : state) {
        // Buffers, streams and the encoder are made afresh in each iteration, so every iteration
        // starts with empty buffers and new decoder paths.
        NsBridge::CPremixBuffers buffers(rate);
        std::vector<std::unique_ptr<ReceivedStream>> streams;
        for (const auto* tags : {&nelly, &opus}) {
            streams.push_back(std::make_unique<ReceivedStream>());
            // Gives the ids "1" and "2", taken from the size after each push.
            streams.back()->nsId = std::to_string(streams.size());
            streams.back()->tags = tags;
        }
        const auto encoder = CreateAudioEncoder(codec);
        encoder->Configure({rateIndex, false, 16});
        std::vector<int16_t> mixed;
        CBuffer<unsigned char> pending;
        CBuffer<unsigned char> output;
        // Because p starts at 1, p * pass is the total a stream must have delivered by the end of
        // pass p. For example, p = 3 at 48000 Hz needs 2880 samples.
        for (uint64_t p = 1; p <= passes; ++p) {
            for (auto& stream : streams) {
                const auto deliver = [&](uint32_t, const DataSpan& pcm) {
                    buffers.add(stream->nsId, stream->nsId, pcm.data, pcm.length);
                    // pcm.length is in bytes, so halving it counts 16-bit samples.
                    stream->delivered += pcm.length / 2;
                };
                // Tags are fed only until the stream is at least one pass ahead, or until it has
                // no tags left.
                while (stream->delivered < p * pass && stream->next < stream->tags->size()) {
                    const auto& tag = (*stream->tags)[stream->next++];
                    stream->path.handleAudio(0, tag.data(), static_cast<uint32_t>(tag.size()), rate, deliver);
                }
            }
            // Asks for one pass of samples. Only the count returned is turned into bytes for the
            // encoder.
            const uint64_t count = buffers.mix(pass, mixed);
            AppendToBuffer(pending, reinterpret_cast<const unsigned char*>(mixed.data()), count * 2);
            ConsumeFromBuffer(pending, encoder->Encode(UnreadSpan(pending), output));
            // Keeps the encoding from being optimised away.
            benchmark::DoNotOptimize(output.data);
        }
    }
    // Each iteration mixes passes / 50 = 9.9 s of audio. The rate flag turns this into seconds of
    // audio per second of measured time.
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(passes) / 50, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(std::string("Nelly 22050 + Opus 48000 -> ") + GetCodecName(codec) + " " + std::to_string(rate));
}

} // namespace

BENCHMARK(PremixedBrowser)
    ->Arg(static_cast<int>(AudioCodec::Opus))
    ->Arg(static_cast<int>(AudioCodec::Nelly))
    ->Unit(benchmark::kMillisecond);
