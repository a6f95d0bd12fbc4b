/*
 * Shared encoder plumbing. Configure accepts signed 16-bit input at a known rate index, lets the
 * subclass choose its codec format through CreateCodec, and keeps the one-byte FLV sound header
 * and, when rates differ, a resampler. Encode works only after a successful Configure: it takes
 * one frame of input, resamples or copies it, encodes it and prefixes the header byte.
 */
#include "media/AudioEncoder.h"

#include "media/Resampler.h"

#include <boost/log/trivial.hpp>

#include <cstring>

namespace {

constexpr int32_t kSupportedBits = 16; // both codecs read signed 16-bit samples

} // namespace

uint64_t CAudioEncoder::FrameBytesOf(const AudioFormat& format)
{
    // Bytes of one input frame: 4 for stereo, 2 for mono.
    return (format.stereo ? 2u : 1u) * (static_cast<uint64_t>(kSupportedBits) / 8);
}

bool CAudioEncoder::Configure(const AudioFormat& input)
{
    // The same format again keeps the existing codec and resampler.
    if (m_configured && input == m_inputFormat) {
        return true;
    }
    // Other sample sizes would make the codecs read past the frames they are given.
    if (input.bits != kSupportedBits || GetSampleRateOfIndex(input.rate) == 0) {
        // Refused input leaves any earlier configuration in force, so the answer says whether one
        // exists.
        return m_configured;
    }
    const std::optional<AudioFormat> codecFormat = CreateCodec(input);
    if (!codecFormat) {
        return m_configured;
    }
    m_inputFormat = input;
    m_codecFormat = *codecFormat;
    m_header = BuildSoundHeader(GetCodec(), m_codecFormat.rate, m_codecFormat.stereo ? 1 : 0, m_codecFormat.bits);
    SetResampler();
    m_configured = true;
    return true;
}

void CAudioEncoder::SetResampler()
{
    const uint32_t inputRate = GetSampleRateOfIndex(m_inputFormat.rate);
    const uint32_t codecRate = GetSampleRateOfIndex(m_codecFormat.rate);
    // Equal rates need no resampler; ResampleInput then copies the bytes as given.
    if (inputRate == codecRate) {
        return;
    }
    m_resampler = CreateResampler(SampleFormat::Int16, m_inputFormat.stereo ? 2 : 1, inputRate, codecRate);
}

void CAudioEncoder::ResampleInput(const DataSpan& input, uint64_t count)
{
    m_input.SetSize(0);
    const DataSpan taken{input.data, count};
    if (m_resampler != nullptr) {
        if (!m_resampler->Process(taken, m_input)) {
            // A refused span leaves m_input empty, so Encode returns 0 and consumes nothing.
            m_input.SetSize(0);
        }
        return;
    }
    AppendToBuffer(m_input, taken.data, taken.length);
}

uint64_t CAudioEncoder::Encode(const DataSpan& input, CBuffer<unsigned char>& output)
{
    output.SetSize(0);
    if (!m_configured || input.data == nullptr || input.length == 0) {
        return 0;
    }
    const uint64_t count = GetFrameBytes(input.length);
    // A frame size larger than the input available means nothing is taken.
    if (count == 0 || count > input.length) {
        return 0;
    }
    ResampleInput(input, count);
    if (m_input.UnreadCount() == 0) {
        return 0;
    }
    DataSpan encoded;
    if (EncodeFrame(UnreadSpan(m_input), encoded) == 0 || encoded.length == 0) {
        BOOST_LOG_TRIVIAL(warning) << GetCodecName(GetCodec()) << " encoder could not encode a frame of " << count
                                   << " input bytes; they are dropped";
        // A frame that fails to encode is still reported as consumed, so the caller moves past it.
        return count;
    }
    // A 160-byte packet gives 161 bytes of output.
    output.SetSize(1 + encoded.length);
    output.data[0] = m_header;
    std::memcpy(output.data + 1, encoded.data, static_cast<size_t>(encoded.length));
    return count;
}
