/*
 * Decodes Opus packets from FLV audio tags into interleaved 16-bit PCM through libopus. The
 * decoder state is allocated with std::malloc at the size libopus reports, initialised in place
 * and freed by a custom deleter. The constructor reads the channel count and sample rate from the
 * tag header. An unsupported rate or a failed init leaves no decoder, and then every Decode
 * returns false. Decode empties the output stream, decodes into a scratch buffer sized for the
 * longest packet, and copies out only the frames produced.
 */
#include "media/OpusDecompressor.h"

#include "platform/RandomAccessStream.h"
#include "rtmp/Exception.h"

#include <opus/opus.h>

#include <cstdlib>

namespace {

constexpr int kLongestPacketSamples = 5760; // 120 ms at 48 kHz, per channel

bool IsOpusRate(uint32_t rate)
{
    // These are the rates a libopus decoder accepts. Any other header rate leaves m_decoder null.
    return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
}

} // namespace

void COpusDecompressor::FreeDecoder::operator()(OpusDecoder* decoder) const
{
    // Pairs with the std::malloc in the constructor, because the state was sized by
    // opus_decoder_get_size and initialised in place instead of being made by opus_decoder_create.
    std::free(decoder);
}

COpusDecompressor::COpusDecompressor(const AudioTagHeader& header)
    : CAudioDecoderBase(header),
      m_channels(GetChannelsFromHeader(header)),
      m_samples(static_cast<size_t>(kLongestPacketSamples * m_channels))
{
    const uint32_t rate = GetSampleRateFromHeader(header);
    if (!IsOpusRate(rate)) {
        return;
    }
    auto* decoder = static_cast<OpusDecoder*>(std::malloc(static_cast<size_t>(opus_decoder_get_size(m_channels))));
    if (decoder == nullptr) {
        NsCommon::throwOutOfMemory();
    }
    // Ownership is taken before init, so the memory is released whether or not init succeeds.
    m_decoder.reset(decoder);
    if (opus_decoder_init(decoder, static_cast<opus_int32>(rate), m_channels) != OPUS_OK) {
        // With no state, Decode returns false for every packet.
        m_decoder.reset();
    }
}

COpusDecompressor::~COpusDecompressor() = default;

bool COpusDecompressor::Decode(const uint8_t* payload, uint32_t length,
                               const std::shared_ptr<CRandomAccessStream>& output)
{
    // Emptied first, so a failed call leaves an empty stream instead of the previous packet's
    // samples.
    output->Resize(0);
    if (m_decoder == nullptr || length == 0 || IsOversizedAudioPayload(length, "Opus")) {
        return false;
    }
    const int frames = opus_decode(m_decoder.get(), payload, static_cast<opus_int32>(length), m_samples.data(),
                                   kLongestPacketSamples, 0);
    // Negative values are libopus error codes. Zero frames writes nothing and also counts as a
    // failure.
    if (frames <= 0) {
        return false;
    }
    // frames counts samples per channel. For example, a 20 ms stereo packet gives 960 x 2 x 2 =
    // 3840 bytes.
    output->PutBytes(m_samples.data(), static_cast<uint32_t>(frames * m_channels) * sizeof(int16_t));
    return true;
}
