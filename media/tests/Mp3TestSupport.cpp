/*
 * Builds the pieces the MP3 reference test compares: a synthetic PCM signal, its lame encoding,
 * and two decodes of that encoding. EncodeWithLame calls MakeSignal, writes the samples to a
 * temporary raw file named by TempPath and runs the lame command line, reading the MP3 back with
 * ReadFile before deleting both files. DecodeWithMpg123 gives the whole file to libmpg123 at once
 * for float output, while DecodeWithHandle pushes the same bytes through the Mp3Decoder handle in
 * chosen piece sizes. SnrDb compares the two sample streams, and FrameOffsets walks frame headers
 * to find the boundaries the test uses to choose piece sizes.
 */
#include "Mp3TestSupport.h"

#include "media/Mp3Decoder.h"

#include <mpg123.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <unistd.h>

namespace mp3test {

std::vector<int16_t> MakeSignal(uint32_t sampleRate, uint32_t channels, double seconds)
{
    // The frame count truncates: 2 s at 44100 Hz gives 88200 frames, which is 176400 interleaved
    // samples in stereo.
    const size_t frames = static_cast<size_t>(sampleRate * seconds);
    std::vector<int16_t> pcm(frames * channels);
    // A fixed seed makes the signal identical on every run; the noise is drawn per frame and
    // shared by the channels.
    std::mt19937 random(12345);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    // This is half the sample rate; the second shared tone sits at 3100 Hz or at 60% of this
    // value, whichever is lower, for example 2400 Hz at 8000 Hz.
    const double nyquistShare = sampleRate / 2.0;
    for (size_t n = 0; n < frames; ++n) {
        const double t = static_cast<double>(n) / sampleRate;
        // Bursts cover the first 30 ms of each half second, and during a burst each frame draws a
        // second noise value.
        const bool burst = std::fmod(t, 0.5) < 0.03; // a sharp attack twice a second
        // The channels share most of their content (so joint stereo codes them as mid and side)
        // and differ by one tone each.
        const double common = 0.35 * std::sin(2 * M_PI * 220.0 * t) +
                              0.2 * std::sin(2 * M_PI * std::min(3100.0, nyquistShare * 0.6) * t) +
                              0.04 * noise(random) + (burst ? 0.3 * noise(random) : 0.0);
        for (uint32_t ch = 0; ch < channels; ++ch) {
            // Channel 0 adds 330 Hz and channel 1 adds 770 Hz, each shifted in phase by its
            // channel index in radians.
            const double own = 0.1 * std::sin(2 * M_PI * (330.0 + 440.0 * ch) * t + ch);
            const double v = common + own;
            // Peaks reach at most 0.35 + 0.2 + 0.04 + 0.3 + 0.1 = 0.99, and the clamp bounds any
            // sum to ±1 before it is scaled to ±30000.
            pcm[n * channels + ch] = static_cast<int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 30000.0));
        }
    }
    return pcm;
}

namespace {

std::string TempPath(const std::string& suffix)
{
    // mkstemp replaces the X's with a unique name and creates the file; the descriptor is closed
    // at once because only the name is used.
    char pattern[] = "/tmp/mp3test-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd >= 0) {
        close(fd);
    }
    const std::string path = std::string(pattern) + suffix;
    // Renaming appends the suffix while keeping the unique stem, so lame is given .raw and .mp3
    // names.
    std::rename(pattern, path.c_str());
    return path;
}

std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

std::vector<uint8_t> EncodeWithLame(const EncodeOptions& options)
{
    const std::vector<int16_t> pcm = MakeSignal(options.sampleRate, options.channels, options.seconds);
    const std::string raw = TempPath(".raw");
    const std::string mp3 = TempPath(".mp3");
    {
        std::ofstream out(raw, std::ios::binary);
        // Each sample takes two bytes; the enclosing block closes the stream so the file is
        // complete before lame reads it.
        out.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
    }
    std::ostringstream khz;
    // The rate is given in kHz: 44100 prints 44.1, 11025 prints 11.025 and 8000 prints 8.
    khz << options.sampleRate / 1000.0;
    std::ostringstream command;
    // --resample at the input rate keeps the rate unchanged, mono input always gets -m m whatever
    // the mode says, -p adds CRCs and -t leaves out the information tag; output is discarded, so a
    // failure shows only in the exit status.
    command << "lame --quiet -t -r --signed --little-endian --bitwidth 16 -s " << khz.str() << " --resample "
            << khz.str() << (options.channels == 1 ? " -m m" : " -m " + options.mode) << ' ' << options.rate
            << (options.crc ? " -p" : "") << ' ' << raw << ' ' << mp3 << " >/dev/null 2>&1";
    std::vector<uint8_t> bytes;
    // Any nonzero exit status leaves bytes empty, which the caller treats as a lame failure.
    if (std::system(command.str().c_str()) == 0) {
        bytes = ReadFile(mp3);
    }
    // Both temporary files are removed whether lame succeeded or not.
    std::remove(raw.c_str());
    std::remove(mp3.c_str());
    return bytes;
}

Pcm DecodeWithMpg123(const std::vector<uint8_t>& mp3)
{
    Pcm pcm;
    int error = 0;
    // On creation failure the empty Pcm is returned, which the test's empty check catches.
    mpg123_handle* handle = mpg123_new(nullptr, &error);
    if (handle == nullptr) {
        return pcm;
    }
    // Gapless trimming is switched off so the reference keeps every sample of every frame, as the
    // handle decode does.
    mpg123_param(handle, MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0);
    mpg123_param(handle, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    // Clearing all formats and then allowing every supported rate, in mono or stereo, as 32-bit
    // float forces float output whatever the file's rate is.
    mpg123_format_none(handle);
    const long* rates = nullptr;
    size_t rateCount = 0;
    mpg123_rates(&rates, &rateCount);
    for (size_t i = 0; i < rateCount; ++i) {
        mpg123_format(handle, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
    }
    mpg123_open_feed(handle);
    // The whole file goes in at once, so the loop ends at the first status other than a new format
    // or a decoded frame, and that includes running out of input.
    mpg123_feed(handle, mp3.data(), mp3.size());
    // The guard caps the loop at one million iterations.
    for (int guard = 0; guard < 1000000; ++guard) {
        off_t frame = 0;
        unsigned char* audio = nullptr;
        size_t bytes = 0;
        const int result = mpg123_decode_frame(handle, &frame, &audio, &bytes);
        if (result == MPG123_NEW_FORMAT) {
            long rate = 0;
            int channels = 0;
            int encoding = 0;
            mpg123_getformat(handle, &rate, &channels, &encoding);
            pcm.sampleRate = static_cast<uint32_t>(rate);
            pcm.channels = static_cast<uint32_t>(channels);
            // A format change carries no audio, so the loop moves on to fetch the next frame.
            continue;
        }
        if (result != MPG123_OK) {
            break;
        }
        const float* samples = reinterpret_cast<const float*>(audio);
        for (size_t i = 0; i < bytes / sizeof(float); ++i) {
            // Scaling by 32768 maps float full scale onto 16-bit full scale, so the values compare
            // directly with int16 samples.
            pcm.samples.push_back(samples[i] * 32768.0f);
        }
    }
    mpg123_delete(handle);
    return pcm;
}

OurDecode DecodeWithHandle(const std::vector<uint8_t>& mp3, const std::vector<size_t>& pieces)
{
    OurDecode result;
    Mp3DecoderHandle* handle = nullptr;
    if (Mp3DecoderCreate(&handle) != kMp3Ok) {
        return result;
    }
    // The buffer holds one frame of int16 samples, which is half the maximum frame byte count.
    std::vector<int16_t> frame(kMp3MaxFramePcmBytes / 2);
    size_t offset = 0;
    size_t piece = 0;
    // Decodes every frame the decoder has ready and records each status; a status that delivers no
    // PCM ends the round, and the rate and channels are refreshed from each delivered frame.
    auto decodeReady = [&] {
        while (Mp3DecoderSync(handle) == kMp3Ok) {
            uint32_t bytes = 0;
            const uint32_t status = Mp3DecodeFrame(handle, frame.data(), kMp3MaxFramePcmBytes, &bytes);
            result.statuses.push_back(status);
            if (!Mp3StatusDeliversPcm(status)) {
                break;
            }
            // bytes is a byte count, so bytes / 2 samples are appended.
            result.samples.insert(result.samples.end(), frame.begin(), frame.begin() + bytes / 2);
            result.sampleRate = Mp3DecoderSampleRate(handle);
            result.channels = Mp3DecoderChannels(handle);
        }
    };
    while (offset < mp3.size()) {
        // Piece sizes are cycled and the last piece is cut to what remains; for example, sizes
        // {417} on a 1000-byte file give 417, 417 and 166.
        size_t count = std::min(pieces[piece++ % pieces.size()], mp3.size() - offset);
        while (count > 0) {
            // The decoder can take fewer bytes than it is offered; the rest of the piece is
            // offered again after the ready frames are decoded.
            const uint32_t taken = Mp3DecoderFeed(handle, mp3.data() + offset, static_cast<uint32_t>(count));
            offset += taken;
            count -= taken;
            decodeReady();
            if (taken == 0) {
                break;
            }
        }
    }
    // Drains any frames still buffered after the last byte is fed.
    decodeReady();
    Mp3DecoderDestroy(handle);
    return result;
}

double SnrDb(const std::vector<int16_t>& ours, const std::vector<float>& reference)
{
    // Only the common length is compared, so a length mismatch does not show here; the test checks
    // lengths separately.
    const size_t n = std::min(ours.size(), reference.size());
    if (n == 0) {
        return -1.0;
    }
    double signal = 0.0;
    double noise = 0.0;
    for (size_t i = 0; i < n; ++i) {
        signal += static_cast<double>(reference[i]) * reference[i];
        const double d = ours[i] - static_cast<double>(reference[i]);
        noise += d * d;
    }
    // Identical streams return 200 dB instead of dividing by zero.
    if (noise == 0.0) {
        return 200.0;
    }
    // The result is a ratio of energies; for example, a signal of 1e10 and noise of 1 give 10 ×
    // log10(1e10) = 100 dB.
    return 10.0 * std::log10(signal / noise);
}

std::vector<size_t> FrameOffsets(const std::vector<uint8_t>& mp3)
{
    // The bit-rate tables are in kbps and indexed by the 4-bit field in header bits 12 to 15; the
    // first table is used for version 0 and the second for the other versions.
    static constexpr uint32_t kRates1[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    static constexpr uint32_t kRates2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
    // Rows are versions 0, 1 and 2, and columns are the 2-bit field at bits 10 and 11; these match
    // the rates of the test cases.
    static constexpr uint32_t kFrequencies[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};
    std::vector<size_t> offsets;
    size_t at = 0;
    while (at + 4 <= mp3.size()) {
        const uint32_t word = (uint32_t{mp3[at]} << 24) | (uint32_t{mp3[at + 1]} << 16) | (uint32_t{mp3[at + 2]} << 8) | mp3[at + 3];
        // Stops at the first position whose top 11 bits are not all set, such as trailing bytes
        // after the frames.
        if ((word >> 21) != 0x7FF) {
            break;
        }
        // If bit 19 is set the version is 0; otherwise the version is 1 if bit 20 is set and 2 if
        // not, which selects the rows starting at 44100, 22050 and 11025.
        const uint32_t version = (word & (1u << 19)) ? 0 : ((word & (1u << 20)) ? 1 : 2);
        const uint32_t kbps = (version == 0 ? kRates1 : kRates2)[(word >> 12) & 15];
        const uint32_t frequency = kFrequencies[version][(word >> 10) & 3];
        const uint32_t padding = (word >> 9) & 1;
        // Integer division truncates: 128 kbps at 44100 Hz gives 144 × 128000 / 44100 = 417, plus
        // one byte when padding bit 9 is set, and 64 kbps at 22050 Hz gives 72 × 64000 / 22050 =
        // 208.
        const uint32_t length = (version == 0 ? 144 : 72) * kbps * 1000 / frequency + padding;
        offsets.push_back(at);
        at += length;
    }
    return offsets;
}

} // namespace mp3test
