// What one received audio stream costs on the premix path: decoding its payloads and
// converting the PCM to 16-bit mono at the premix rate, through the libspeexdsp transform or
// the fallback chain. The "x_realtime" counter is seconds of audio handled per second of CPU.

#include "media/AudioDecoderFactory.h"
#include "media/AudioManipulatorSet.h"
#include "media/AudioTransform.h"
#include "media/NellyCodec.h"
#include "platform/RandomAccessStream.h"

#include <benchmark/benchmark.h>
#include <boost/log/core.hpp>
#include <opus/opus.h>
#include <speex/speex.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// Each generated stream lasts this long, so Tone makes kSeconds × rate frames, for example 220500
// frames at 22050 Hz.
constexpr double kSeconds = 10.0;

// Returns interleaved frames of a 330 Hz sine at amplitude 6000, a 1250 Hz sine at 2000 and noise
// of up to ±500, with the same value in every channel. The peak of 8500 stays well inside int16.
std::vector<int16_t> Tone(uint32_t rate, int channels)
{
    std::vector<int16_t> samples;
    uint32_t noise = 1;
    for (size_t n = 0; n < static_cast<size_t>(kSeconds * rate); ++n) {
        // A linear congruential step with the fixed seed 1, so every run encodes the same samples;
        // the signed cast divided by 2^31 maps it into [-1, 1).
        noise = noise * 1664525u + 1013904223u;
        const double t = static_cast<double>(n) / rate;
        const double value = 6000 * std::sin(2 * M_PI * 330 * t) + 2000 * std::sin(2 * M_PI * 1250 * t) +
                             500.0 * (static_cast<int32_t>(noise) / 2147483648.0);
        for (int c = 0; c < channels; ++c) {
            samples.push_back(static_cast<int16_t>(value));
        }
    }
    return samples;
}

// Each payload is four 256-sample blocks, each encoded into its own 64-byte slice, 256 bytes in
// all. A tail shorter than 1024 samples is dropped: at 22050 Hz that gives 215 payloads and leaves
// 340 samples unused.
std::vector<std::vector<uint8_t>> NellyPayloads(uint32_t rate)
{
    const auto pcm = Tone(rate, 1);
    NellyHandle* encoder = nullptr;
    NellyEncoderCreate(&encoder);
    std::vector<std::vector<uint8_t>> payloads;
    for (size_t at = 0; at + 4 * 256 <= pcm.size(); at += 4 * 256) {
        std::vector<uint8_t> payload(4 * 64, 0);
        for (int k = 0; k < 4; ++k) {
            float block[256];
            for (int i = 0; i < 256; ++i) {
                block[i] = pcm[at + static_cast<size_t>(k * 256 + i)];
            }
            // The byte and bit positions start at zero for every block because each block writes
            // into a fresh 64-byte slice.
            uint16_t byte = 0;
            uint8_t bit = 0;
            NellyEncodeBlock(encoder->state, block, payload.data() + k * 64, byte, bit, 64);
        }
        payloads.push_back(std::move(payload));
    }
    NellyEncoderDestroy(&encoder);
    return payloads;
}

// Wideband Speex at 16000 Hz with 320-sample (20 ms) frames gives 500 payloads. The bits are reset
// each frame, so each payload holds exactly one frame.
std::vector<std::vector<uint8_t>> SpeexPayloads()
{
    auto pcm = Tone(16000, 1);
    void* encoder = speex_encoder_init(&speex_wb_mode);
    SpeexBits bits;
    speex_bits_init(&bits);
    std::vector<std::vector<uint8_t>> payloads;
    for (size_t at = 0; at + 320 <= pcm.size(); at += 320) {
        speex_bits_reset(&bits);
        speex_encode_int(encoder, pcm.data() + at, &bits);
        std::vector<uint8_t> payload(static_cast<size_t>(speex_bits_nbytes(&bits)));
        speex_bits_write(&bits, reinterpret_cast<char*>(payload.data()), static_cast<int>(payload.size()));
        payloads.push_back(std::move(payload));
    }
    speex_bits_destroy(&bits);
    speex_encoder_destroy(encoder);
    return payloads;
}

std::vector<std::vector<uint8_t>> OpusPayloads(int channels)
{
    const auto pcm = Tone(48000, channels);
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(48000, channels, OPUS_APPLICATION_AUDIO, &error);
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(64000));
    std::vector<std::vector<uint8_t>> payloads;
    // 960 frames per channel is 20 ms at 48 kHz. Because samples are interleaved, the step in
    // samples is 960 × channels, which gives 500 payloads either way.
    const size_t frame = 960 * static_cast<size_t>(channels);
    for (size_t at = 0; at + frame <= pcm.size(); at += frame) {
        std::vector<uint8_t> payload(4000);
        const int bytes = opus_encode(encoder, pcm.data() + at, 960, payload.data(), static_cast<opus_int32>(payload.size()));
        // A failed encode returns a negative count and becomes an empty payload.
        payload.resize(static_cast<size_t>(bytes > 0 ? bytes : 0));
        payloads.push_back(std::move(payload));
    }
    opus_encoder_destroy(encoder);
    return payloads;
}

// 500 payloads of 160 random bytes each, that is 20 ms at 8000 Hz with one byte per sample. Any
// byte is a valid G.711 sample, so random data always decodes.
std::vector<std::vector<uint8_t>> G711Payloads()
{
    std::vector<std::vector<uint8_t>> payloads;
    uint32_t noise = 7;
    for (int p = 0; p < static_cast<int>(kSeconds * 50); ++p) { // 20 ms each
        std::vector<uint8_t> payload(160);
        for (auto& byte : payload) {
            noise = noise * 1664525u + 1013904223u;
            // Takes the top byte because the low bits of a power-of-two-modulus generator repeat
            // with short periods.
            byte = static_cast<uint8_t>(noise >> 24);
        }
        payloads.push_back(std::move(payload));
    }
    return payloads;
}

std::vector<std::vector<uint8_t>> PayloadsFor(uint8_t header)
{
    // Any codec other than Speex, Opus and G.711 gets Nelly payloads at the header's rate.
    switch (GetCodecFromHeader(AudioTagHeader{header})) {
    case AudioCodec::Speex:
        return SpeexPayloads();
    case AudioCodec::Opus:
        return OpusPayloads(GetChannelsFromHeader(AudioTagHeader{header}));
    case AudioCodec::G711A:
    case AudioCodec::G711U:
        return G711Payloads();
    default:
        return NellyPayloads(GetSampleRateFromHeader(AudioTagHeader{header}));
    }
}

// args: header byte, premix rate, 1 for the transform or 0 for the fallback chain.
void DecodeAndConvert(benchmark::State& state)
{
    const auto header = static_cast<uint8_t>(state.range(0));
    const auto premixRate = static_cast<uint32_t>(state.range(1));
    const bool useTransform = state.range(2) != 0;
    const AudioTagHeader tag{header};
    const uint32_t sourceRate = GetSampleRateFromHeader(tag);
    const int32_t channels = GetChannelsFromHeader(tag);
    // The payloads are encoded before the timed loop, so only decoding and conversion are
    // measured.
    const auto payloads = PayloadsFor(header);
    auto stream = CreateRandomAccessStream();
    boost::log::core::get()->set_logging_enabled(false); // the decoders log each creation

    size_t outputSamples = 0;
    for (auto _ : state) {
        // The decoder, transform and chain are rebuilt every iteration. Each pass therefore starts
        // from fresh state, and both constructions count in both modes.
        const auto decoder = CreateAudioDecoder(tag);
        auto transform = CreateAudioTransform(static_cast<int32_t>(sourceRate), channels, static_cast<int32_t>(premixRate));
        auto chain = CreatePremixManipulatorSet(sourceRate, channels, premixRate);
        // Reset so that after the loop this holds one iteration's count, which the
        // iteration-invariant counter multiplies by the number of iterations.
        outputSamples = 0;
        for (const auto& payload : payloads) {
            // Emptied before each decode so the span holds only this payload's PCM.
            stream->Resize(0);
            if (!decoder->Decode(payload.data(), static_cast<uint32_t>(payload.size()), stream)) {
                // A payload that fails to decode adds no samples.
                continue;
            }
            DataSpan pcm{stream->GetData(), stream->GetSize()};
            const auto& converted = useTransform ? transform->Process(pcm) : chain->Process(pcm);
            // The output is 16-bit mono, so unread bytes divided by 2 gives samples.
            outputSamples += converted.UnreadCount() / 2;
            benchmark::DoNotOptimize(converted.data);
        }
    }
    // For example, 500 Speex payloads of 20 ms converted to 22050 Hz give about 220500 samples,
    // which is 10 s of audio.
    const double audioSeconds = static_cast<double>(outputSamples) / premixRate;
    state.counters["x_realtime"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(std::string(GetCodecName(GetCodecFromHeader(tag))) + " " + std::to_string(sourceRate) + " Hz x" +
                   std::to_string(channels) + " -> " + std::to_string(premixRate) + (useTransform ? " transform" : " chain"));
}

} // namespace

// The last four rows repeat earlier header and rate pairs with the fallback chain, for comparison
// with their transform rows.
BENCHMARK(DecodeAndConvert)
    ->Args({0x6A, 22050, 1})
    ->Args({0x6A, 48000, 1})
    ->Args({0x52, 22050, 1})
    ->Args({0x42, 48000, 1})
    ->Args({0xB2, 22050, 1})
    ->Args({0xB2, 48000, 1})
    ->Args({0xC2, 48000, 1})
    ->Args({0xC3, 48000, 1})
    ->Args({0xC3, 22050, 1})
    ->Args({0x82, 22050, 1})
    ->Args({0x82, 48000, 1})
    ->Args({0x6A, 48000, 0})
    ->Args({0xB2, 48000, 0})
    ->Args({0xC3, 22050, 0})
    ->Args({0x82, 48000, 0})
    ->Unit(benchmark::kMillisecond);
