// Rate conversion: the resampler's exact outputs, the chain around it, the libspeexdsp
// transform, and both premix converters over a minute of tone at every source rate.

#include "media/AudioManipulatorSet.h"
#include "media/AudioTransform.h"
#include "media/Resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <vector>

namespace {

// Copies the values' in-memory bytes so typed samples can be fed as a byte span; memcpy is skipped
// for an empty vector, whose data() may be null.
template <typename T>
std::vector<uint8_t> Bytes(const std::vector<T>& values)
{
    std::vector<uint8_t> bytes(values.size() * sizeof(T));
    if (!bytes.empty()) {
        std::memcpy(bytes.data(), values.data(), bytes.size());
    }
    return bytes;
}

// Reads the unread part of the buffer, from offset on, as 16-bit samples; an odd trailing byte is
// dropped, so 5 unread bytes give 2 samples.
std::vector<int16_t> Samples(const CBuffer<unsigned char>& buffer)
{
    std::vector<int16_t> samples(buffer.UnreadCount() / 2);
    if (!samples.empty()) {
        std::memcpy(samples.data(), buffer.data + buffer.offset, samples.size() * 2);
    }
    return samples;
}

// Amplitude of the component at `frequency` (Hann-windowed correlation).
double AmplitudeAt(const std::vector<int16_t>& samples, size_t from, size_t count, double frequency, double rate)
{
    // Hann-weighted correlation with a complex exponential: dividing by the summed weights and
    // doubling turns a sine of amplitude A at exactly this frequency into about A, since a real
    // tone splits evenly between the positive and negative frequency.
    std::complex<double> sum;
    double weights = 0;
    for (size_t n = 0; n < count; ++n) {
        const double w = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(n) / static_cast<double>(count));
        sum += w * samples[from + n] * std::polar(1.0, -2 * M_PI * frequency * static_cast<double>(n) / rate);
        weights += w;
    }
    return 2 * std::abs(sum) / weights;
}

// Something that turns one chunk of 16-bit PCM into the samples ready so far.
using Converter = std::function<std::vector<int16_t>(const std::vector<int16_t>&)>;

// One transform per converter, held by the lambda so its state carries over between chunks; each
// chunk goes in as a byte span that Process consumes, and the unread samples of the returned
// buffer are the output.
Converter TransformConverter(uint32_t inputRate, int32_t channels, uint32_t outputRate)
{
    std::shared_ptr<IAudioTransformer> transform = CreateAudioTransform(static_cast<int32_t>(inputRate), channels,
                                                                        static_cast<int32_t>(outputRate));
    EXPECT_NE(transform, nullptr);
    return [transform](const std::vector<int16_t>& chunk) {
        const auto bytes = Bytes(chunk);
        DataSpan span{bytes.data(), bytes.size()};
        return Samples(transform->Process(span));
    };
}

// Same for the premix chain, with the span passed as a temporary.
Converter ChainConverter(uint32_t inputRate, int32_t channels, uint32_t outputRate)
{
    std::shared_ptr<IAudioManipulatorSet> chain = CreatePremixManipulatorSet(inputRate, channels, outputRate);
    return [chain](const std::vector<int16_t>& chunk) {
        const auto bytes = Bytes(chunk);
        return Samples(chain->Process(DataSpan{bytes.data(), bytes.size()}));
    };
}

// Feeds `seconds` of a tone (on the first channel only when `channels` is 2 and `leftOnly`)
// in 20 ms chunks and checks count, frequency and level of the output.
void CheckTone(const Converter& convert, uint32_t inputRate, int32_t channels, bool leftOnly, uint32_t outputRate,
               int seconds, double expectedAmplitude, const std::string& what)
{
    constexpr double kTone = 440.0;
    constexpr double kAmplitude = 10000.0;
    // Integer division: 5512 / 50 gives 110 frames, so 60 s at 5512 Hz, 330720 frames, takes 3007
    // chunks and feeds 50 frames past totalFrames; n keeps counting across chunks, so the tone's
    // phase never jumps at a boundary.
    const size_t chunkFrames = inputRate / 50;
    const size_t totalFrames = static_cast<size_t>(seconds) * inputRate;
    std::vector<int16_t> output;
    for (size_t start = 0; start < totalFrames; start += chunkFrames) {
        std::vector<int16_t> chunk;
        for (size_t n = start; n < start + chunkFrames; ++n) {
            const auto value = static_cast<int16_t>(std::lround(kAmplitude * std::sin(2 * M_PI * kTone * static_cast<double>(n) / inputRate)));
            chunk.push_back(value);
            if (channels == 2) {
                chunk.push_back(leftOnly ? 0 : value);
            }
        }
        const auto converted = convert(chunk);
        output.insert(output.end(), converted.begin(), converted.end());
    }
    // At 44100 to 22050 over 60 s the ideal is 1323000 samples, and the count may be off by at
    // most outputRate / 50, here 441, or 20 ms of output.
    const double ideal = static_cast<double>(totalFrames) * outputRate / inputRate;
    EXPECT_LE(std::abs(static_cast<double>(output.size()) - ideal), outputRate / 50.0) << what;
    ASSERT_GT(output.size(), outputRate) << what;
    const size_t window = outputRate; // the last second
    const size_t from = output.size() - window;
    const double level = AmplitudeAt(output, from, window, kTone, outputRate);
    // Within ±0.5 dB means the measured level is between about 0.944 and 1.059 times the expected
    // amplitude.
    EXPECT_NEAR(20 * std::log10(level / expectedAmplitude), 0.0, 0.5) << what;
    // Energy at 396, 484, 220 and 880 Hz must stay under a thirtieth of the tone's level, about
    // 29.5 dB down, so output whose tone a wrong rate ratio moved to one of these fails.
    for (const double elsewhere : {kTone * 0.9, kTone * 1.1, kTone * 0.5, kTone * 2.0}) {
        EXPECT_LT(AmplitudeAt(output, from, window, elsewhere, outputRate), level / 30) << what << " at " << elsewhere;
    }
}

const uint32_t kSourceRates[] = {5512, 8000, 11025, 16000, 22050, 44100, 48000};
const uint32_t kPremixRates[] = {22050, 48000};

} // namespace

TEST(Resampler, ExactOutputs)
{
    struct Case {
        const char* what;
        SampleFormat format;
        int32_t channels;
        uint32_t inputRate;
        uint32_t outputRate;
        std::vector<std::vector<int16_t>> calls;    // Int16 samples per call
        std::vector<std::vector<int16_t>> expected; // per call
    };
    // Traced: doubling {0, 100} gives 0, 50, 100 and the next call {200} starts from the kept 100,
    // giving 150, 200; (0 − 101) / 2 = −50.5 comes out −50; tripling puts 20 and 10 between 30 and
    // 0; halving {1, 2, 3, 4} keeps 2 and 4, then {5, 6, 7} gives 6; at 1.5 each output steps two
    // thirds of an input, so 0, 30, 60 yields 0, 20, 40, 60 and the next call goes on at 80.
    const Case cases[] = {
        {"ratio 1 copies", SampleFormat::Int16, 1, 22050, 22050, {{1, 2, 3}}, {{1, 2, 3}}},
        {"doubling keeps the last sample for the next call", SampleFormat::Int16, 1, 11025, 22050,
         {{0, 100}, {200}, {}}, {{0, 50, 100}, {150, 200}, {}}},
        {"doubling toward a negative sample truncates toward zero", SampleFormat::Int16, 1, 11025, 22050, {{0, -101}},
         {{0, -50, -101}}},
        {"tripling", SampleFormat::Int16, 1, 16000, 48000, {{30, 0}}, {{30, 20, 10, 0}}},
        {"halving keeps the last input of each position", SampleFormat::Int16, 1, 44100, 22050, {{1, 2, 3, 4}, {5, 6, 7}},
         {{2, 4}, {6}}},
        {"ratio 1.5 over calls of three samples", SampleFormat::Int16, 1, 14700, 22050, {{0, 30, 60}, {90, 120, 150}},
         {{0, 20, 40, 60}, {80, 100, 120, 140}}},
        {"empty span", SampleFormat::Int16, 1, 11025, 22050, {{}}, {{}}},
        {"stereo frames interpolate per channel", SampleFormat::Int16, 2, 11025, 22050, {{0, 100, 100, 0}},
         {{0, 100, 50, 50, 100, 0}}},
        {"a partial frame is ignored", SampleFormat::Int16, 2, 11025, 22050, {{0, 100, 100}}, {{0, 100}}},
    };
    // Each case feeds its calls in order to one fresh resampler, each into a new buffer; stereo
    // channels interpolate apart, so frames (0, 100) and (100, 0) get (50, 50) between them, and
    // three samples at two channels are one frame, which alone gives (0, 100).
    for (const auto& c : cases) {
        const auto resampler = CreateResampler(c.format, c.channels, c.inputRate, c.outputRate);
        for (size_t call = 0; call < c.calls.size(); ++call) {
            const auto input = Bytes(c.calls[call]);
            CBuffer<unsigned char> output;
            ASSERT_TRUE(resampler->Process(DataSpan{input.data(), input.size()}, output)) << c.what;
            EXPECT_EQ(Samples(output), c.expected[call]) << c.what << " call " << call;
        }
    }
}

TEST(Resampler, FormatsAndWideSamples)
{
    // Float resamples only at ratio 1; the output is then untouched.
    const std::vector<float> floats{0.25f, -0.5f};
    const auto floatBytes = Bytes(floats);
    CBuffer<unsigned char> output(3);
    // Float at a 2:1 ratio fails and leaves the 3-byte buffer unchanged; Double at equal rates
    // copies the bytes through, here the 8 bytes of the two floats read as one double; a zero
    // input rate fails.
    EXPECT_FALSE(CreateResampler(SampleFormat::Float, 1, 11025, 22050)->Process(DataSpan{floatBytes.data(), floatBytes.size()}, output));
    EXPECT_EQ(output.size, 3u);
    EXPECT_TRUE(CreateResampler(SampleFormat::Double, 1, 8000, 8000)->Process(DataSpan{floatBytes.data(), floatBytes.size()}, output));
    EXPECT_EQ(std::vector<uint8_t>(output.data, output.data + output.size), floatBytes);
    EXPECT_FALSE(CreateResampler(SampleFormat::Int16, 1, 0, 22050)->Process(DataSpan{floatBytes.data(), floatBytes.size()}, output));

    // Int32 extremes interpolate without overflow.
    const std::vector<int32_t> extremes{std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};
    const auto wide = Bytes(extremes);
    // The midpoint of −2147483648 and 2147483647 is −0.5, expected as −1; their difference,
    // 4294967295, does not fit in an int32, which is what this case exercises.
    ASSERT_TRUE(CreateResampler(SampleFormat::Int32, 1, 11025, 22050)->Process(DataSpan{wide.data(), wide.size()}, output));
    std::vector<int32_t> values(output.size / 4);
    std::memcpy(values.data(), output.data, output.size);
    EXPECT_EQ(values, (std::vector<int32_t>{std::numeric_limits<int32_t>::min(), -1, std::numeric_limits<int32_t>::max()}));

    const std::vector<int8_t> small{-128, 127};
    const auto smallBytes = Bytes(small);
    // Int8 follows the same rule: −1 between −128 and 127, giving bytes 0x80, 0xFF, 0x7F.
    ASSERT_TRUE(CreateResampler(SampleFormat::Int8, 1, 8000, 16000)->Process(DataSpan{smallBytes.data(), smallBytes.size()}, output));
    EXPECT_EQ(std::vector<uint8_t>(output.data, output.data + output.size), (std::vector<uint8_t>{0x80, 0xFF, 0x7F}));
}

TEST(Resampler, ChainRunsItsStepsInOrder)
{
    const std::vector<int16_t> input{0, 100};
    const auto bytes = Bytes(input);
    auto set = CreateManipulatorSet();
    EXPECT_EQ(Samples(set->Process(DataSpan{bytes.data(), bytes.size()})), input); // no steps: a copy
    set->push_back(CreateResampler(SampleFormat::Int16, 1, 11025, 22050));
    EXPECT_EQ(Samples(set->Process(DataSpan{bytes.data(), bytes.size()})), (std::vector<int16_t>{0, 50, 100}));
    // A Float step at a 2:1 ratio returns false, as in FormatsAndWideSamples, so the first step's
    // good output is lost too.
    set->push_back(CreateResampler(SampleFormat::Float, 1, 11025, 22050));
    EXPECT_EQ(set->Process(DataSpan{bytes.data(), bytes.size()}).UnreadCount(), 0u); // a failed step empties it
}

TEST(AudioTransform, FormatsAndSpans)
{
    // Arguments are format, rate and channels of the input, then the same of the output: 44100
    // stereo to 22050 mono here.
    CAudioTransform transform(1, 44100, 2, 1, 22050, 1);
    EXPECT_TRUE(transform.IsValid());
    EXPECT_EQ(transform.GetInputFormat().channels, 2);
    EXPECT_EQ(transform.GetInputFormat().sampleRate, 44100);
    EXPECT_EQ(transform.GetInputFormat().format, 1);
    EXPECT_EQ(transform.GetOutputFormat().channels, 1);

    struct Case {
        int32_t inputFormat, inputRate, inputChannels, outputFormat, outputRate, outputChannels;
        bool valid;
    };
    // Among these, the valid ones use format 1 on both sides with nonzero rates and channels;
    // format 2 or 3, a zero rate, zero input channels or three output channels invalidate it, yet
    // the input format still reports the given rate.
    const Case cases[] = {
        {1, 44100, 2, 1, 22050, 1, true}, {1, 8000, 1, 1, 48000, 1, true}, {1, 16000, 2, 1, 48000, 2, true},
        {3, 44100, 2, 1, 22050, 1, false}, {1, 44100, 2, 3, 22050, 1, false}, {2, 8000, 1, 1, 8000, 1, false},
        {1, 0, 1, 1, 22050, 1, false},     {1, 8000, 2, 1, 22050, 3, false}, {1, 8000, 0, 1, 22050, 1, false},
    };
    for (const auto& c : cases) {
        CAudioTransform made(c.inputFormat, c.inputRate, c.inputChannels, c.outputFormat, c.outputRate, c.outputChannels);
        EXPECT_EQ(made.IsValid(), c.valid) << c.inputFormat << " " << c.inputRate << " " << c.outputChannels;
        EXPECT_EQ(made.GetInputFormat().sampleRate, c.inputRate);
    }
    EXPECT_EQ(CreateAudioTransform(44100, 0, 22050), nullptr);

    const std::vector<int16_t> samples(882, 1000);
    const auto bytes = Bytes(samples);
    CAudioTransform invalid(3, 44100, 2, 1, 22050, 1);
    DataSpan untouched{bytes.data(), bytes.size()};
    // An invalid transform returns nothing and leaves the span's length alone; a valid one
    // consumes the whole span, 882 samples or 441 stereo frames, setting its length to 0.
    EXPECT_EQ(invalid.Process(untouched).UnreadCount(), 0u);
    EXPECT_EQ(untouched.length, bytes.size());
    DataSpan used{bytes.data(), bytes.size()};
    transform.Process(used);
    EXPECT_EQ(used.length, 0u);
    DataSpan empty{bytes.data(), 0};
    EXPECT_EQ(transform.Process(empty).UnreadCount(), 0u);

    // Equal rates pass whole frames through (stereo averaged to mono here).
    const std::vector<int16_t> pair{100, 201, -100, -201};
    const auto pairBytes = Bytes(pair);
    CAudioTransform sameRate(1, 22050, 2, 1, 22050, 1);
    // Seven bytes hold one whole 4-byte frame, (100, 201), whose average 150.5 comes out 150; the
    // three bytes after it give no output.
    DataSpan pairSpan{pairBytes.data(), pairBytes.size() - 1};
    EXPECT_EQ(Samples(sameRate.Process(pairSpan)), (std::vector<int16_t>{150}));

    // An odd start address is read through a copy.
    std::vector<uint8_t> shifted(bytes.size() + 1);
    std::memcpy(shifted.data() + 1, bytes.data(), bytes.size());
    DataSpan odd{shifted.data() + 1, bytes.size()};
    CAudioTransform mono(1, 22050, 1, 1, 48000, 1);
    EXPECT_GT(mono.Process(odd).UnreadCount(), 0u);
}

TEST(PremixConversion, AMinuteOfToneAtEverySourceRate)
{
    for (const uint32_t input : kSourceRates) {
        for (const uint32_t output : kPremixRates) {
            const std::string what = std::to_string(input) + " to " + std::to_string(output);
            CheckTone(TransformConverter(input, 1, output), input, 1, false, output, 60, 10000.0, "transform " + what);
            CheckTone(ChainConverter(input, 1, output), input, 1, false, output, 60, 10000.0, "chain " + what);
        }
    }
}

TEST(PremixConversion, StereoWithToneOnOneChannelGivesHalfAmplitude)
{
    // The tone is on the left only with the right silent, so the expected level is 5000, half the
    // fed 10000; 3 seconds leaves more than the one second measured.
    for (const uint32_t input : {44100u, 22050u, 8000u}) {
        for (const uint32_t output : kPremixRates) {
            const std::string what = std::to_string(input) + " to " + std::to_string(output);
            CheckTone(TransformConverter(input, 2, output), input, 2, true, output, 3, 5000.0, "transform " + what);
            CheckTone(ChainConverter(input, 2, output), input, 2, true, output, 3, 5000.0, "chain " + what);
        }
    }
}

TEST(PremixConversion, ChunkingDoesNotChangeTheSamples)
{
    // The same three seconds in one call and in uneven pieces: both converters keep what
    // they need across calls, so the pieces join into the same samples.
    std::vector<int16_t> input;
    uint32_t noise = 5;
    for (int n = 0; n < 3 * 44100; ++n) {
        noise = noise * 1664525u + 1013904223u;
        // An arithmetic shift of the signed generator state keeps its top 15 bits, giving samples
        // from −16384 to 16383, repeatable from the fixed seed.
        input.push_back(static_cast<int16_t>(static_cast<int32_t>(noise) >> 17));
    }
    const auto piecewise = [&](const Converter& convert) {
        std::vector<int16_t> output;
        size_t at = 0;
        // Piece lengths run 1, 8, 57, 400, 802 and so on by piece × 7 mod 1999 + 1, always from 1
        // to 1999, the last one cut to what remains.
        for (size_t piece = 1; at < input.size(); piece = piece * 7 % 1999 + 1) {
            const size_t length = std::min(piece, input.size() - at);
            const auto converted = convert(std::vector<int16_t>(input.begin() + static_cast<long>(at), input.begin() + static_cast<long>(at + length)));
            output.insert(output.end(), converted.begin(), converted.end());
            at += length;
        }
        return output;
    };
    struct Case {
        uint32_t inputRate;
        uint32_t outputRate;
    };
    const Case cases[] = {{44100, 22050}, {11025, 48000}, {14700, 22050}, {8000, 22050}, {48000, 48000}};
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.inputRate) + " to " + std::to_string(c.outputRate);
        for (const bool transform : {true, false}) {
            // Both sides get a freshly made converter, so the single call and the pieces start
            // from the same state and are compared sample for sample.
            const auto make = [&] {
                return transform ? TransformConverter(c.inputRate, 1, c.outputRate) : ChainConverter(c.inputRate, 1, c.outputRate);
            };
            const auto whole = make()(input);
            const auto pieces = piecewise(make());
            EXPECT_EQ(whole, pieces) << (transform ? "transform " : "chain ") << what;
        }
    }
}
