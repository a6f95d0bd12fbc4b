/*
 * Encodes 40 ms frames of interleaved 16-bit PCM into Opus packets at 48 kHz and 64 kbit/s through
 * a libopus state that is allocated with std::malloc and freed by a custom deleter. CreateCodec
 * must run first: it sets up the state once, sizes the packet buffer and the frame scratch, and
 * reports a 48 kHz output format with the input's channels and bits. GetFrameBytes gives the input
 * bytes of one 40 ms frame at the input rate. EncodeFrame takes only a span of exactly the
 * scratch's size and leaves the packet in m_output, which the returned span points into.
 */
#include "media/OpusEncoder.h"

#include "rtmp/Exception.h"

#include <opus/opus.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr opus_int32 kOpusRate = 48000;
constexpr uint64_t kFrameMs = 40;
// 48000 x 40 / 1000 = 1920 samples per channel.
constexpr int kFrameSamples = kOpusRate * kFrameMs / 1000; // per channel
constexpr opus_int32 kBitRate = 64000;
constexpr uint64_t kLargestPacket = 22968;

// Samples per channel of 40 ms at a rate index (whole numbers at every rate it has).
uint64_t FrameSamplesAt(SampleRateIndex rate)
{
    // For example, 44100 gives 1764 samples and 22050 gives 882.
    return uint64_t{GetSampleRateOfIndex(rate)} * kFrameMs / 1000;
}

} // namespace

void COpusEncoder::FreeEncoder::operator()(OpusEncoder* encoder) const
{
    std::free(encoder);
}

COpusEncoder::~COpusEncoder() = default;

uint64_t COpusEncoder::GetFrameBytes(uint64_t /*available*/) const
{
    // The available count is ignored: the result is 40 ms at the input rate times the bytes of one
    // interleaved frame.
    return FrameSamplesAt(GetInputFormat().rate) * FrameBytesOf(GetInputFormat());
}

std::optional<AudioFormat> COpusEncoder::CreateCodec(const AudioFormat& input)
{
    // A second call is refused, so the state is set up only once.
    if (m_encoder != nullptr) {
        return std::nullopt;
    }
    const int channels = input.stereo ? 2 : 1;
    auto* encoder = static_cast<OpusEncoder*>(std::malloc(static_cast<size_t>(opus_encoder_get_size(channels))));
    if (encoder == nullptr) {
        NsCommon::throwOutOfMemory();
    }
    m_encoder.reset(encoder);
    if (opus_encoder_init(encoder, kOpusRate, channels, OPUS_APPLICATION_AUDIO) != OPUS_OK) {
        m_encoder.reset();
        return std::nullopt;
    }
    if (opus_encoder_ctl(encoder, OPUS_SET_BITRATE(kBitRate)) != OPUS_OK) {
        return std::nullopt; // the state stays until the encoder goes, so a later attempt fails too
    }
    // Set here and again before each encode, because EncodeFrame shrinks it to the packet's
    // length.
    m_output.SetSize(kLargestPacket);
    m_samples.resize(static_cast<size_t>(kFrameSamples * channels));
    return AudioFormat{SampleRateIndex::Rate48000, input.stereo, input.bits};
}

uint64_t COpusEncoder::EncodeFrame(const DataSpan& pcm, DataSpan& encoded)
{
    encoded = {};
    // 1920 samples per channel at 2 bytes each: 3840 bytes for mono, 7680 for stereo.
    const uint64_t frameBytes = m_samples.size() * sizeof(int16_t);
    if (m_encoder == nullptr || pcm.length != frameBytes) {
        return 0;
    }
    // Copied into the int16 scratch, so the encoder reads aligned samples whatever the span's
    // alignment.
    std::memcpy(m_samples.data(), pcm.data, static_cast<size_t>(frameBytes));
    m_output.SetSize(kLargestPacket);
    const opus_int32 bytes = opus_encode(m_encoder.get(), m_samples.data(), kFrameSamples, m_output.data,
                                         static_cast<opus_int32>(kLargestPacket));
    if (bytes <= 0) {
        return 0;
    }
    // Trimmed to the packet, so the returned span covers only its bytes.
    m_output.SetSize(static_cast<uint64_t>(bytes));
    encoded = UnreadSpan(m_output);
    // The whole frame counts as consumed. A return of 0 means nothing was taken and encoded stays
    // empty.
    return pcm.length;
}
