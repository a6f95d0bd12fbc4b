#include "media/Mp3Decompressor.h"

#include "platform/DataSpan.h"
#include "platform/RandomAccessStream.h"

#include <algorithm>

CMp3Decompressor::CMp3Decompressor(const AudioTagHeader& header)
    : CAudioDecoderBase(header), m_frame(kMp3MaxFramePcmBytes / sizeof(int16_t), 0)
{
    Mp3DecoderHandle* handle = nullptr;
    if (Mp3DecoderCreate(&handle) != kMp3Ok) {
        Mp3DecoderCreate(&handle); // one more try; without a handle the decompressor stays idle
    }
    m_decoder.reset(handle);
    if (m_decoder) {
        Mp3DecoderRestart(m_decoder.get());
    }
}

CMp3Decompressor::~CMp3Decompressor() = default;

bool CMp3Decompressor::Decode(const uint8_t* payload, uint32_t length,
                              const std::shared_ptr<CRandomAccessStream>& output)
{
    output->Resize(0);
    if (!m_decoder) {
        return false;
    }
    if (IsOversizedAudioPayload(length, "MP3")) {
        return true;
    }
    if (length > 0) {
        AppendToBuffer(m_input, payload, length);
    }
    // Each step feeds what the ring takes and decodes every frame that is then complete; a step
    // that neither takes input nor decodes a frame ends the message, so the loop cannot spin.
    while (m_decoder && m_input.UnreadCount() > 0) {
        const uint32_t fed = FeedInput();
        const bool decoded = DecodeReadyFrames();
        if (fed == 0 && !decoded) {
            m_input.offset = m_input.size; // undecodable rest of the message
            break;
        }
    }
    if (m_decoder) {
        DecodeReadyFrames();
    }
    output->AppendBuffer(m_output);
    m_output.offset = m_output.size;
    return true;
}

bool CMp3Decompressor::GetDecodedFormat(uint32_t& sampleRate, uint32_t& channels) const
{
    if (m_sampleRate == 0) {
        return false;
    }
    sampleRate = m_sampleRate;
    channels = m_channels;
    return true;
}

uint32_t CMp3Decompressor::FeedInput()
{
    const DataSpan unread = UnreadSpan(m_input);
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(unread.length, UINT32_MAX));
    const uint32_t fed = Mp3DecoderFeed(m_decoder.get(), unread.data, count);
    ConsumeFromBuffer(m_input, fed);
    return fed;
}

bool CMp3Decompressor::DecodeReadyFrames()
{
    bool decoded = false;
    for (;;) {
        const uint32_t sync = Mp3DecoderSync(m_decoder.get());
        if (sync == kMp3SyncLost) {
            // A new search starts at the lost frame; nothing of the old stream carries over.
            Mp3DecoderResetReservoir(m_decoder.get());
            Mp3DecoderReset(m_decoder.get());
            continue;
        }
        if (sync != kMp3Ok) {
            return decoded;
        }
        uint32_t pcmBytes = 0;
        const uint32_t status = Mp3DecodeFrame(m_decoder.get(), m_frame.data(), kMp3MaxFramePcmBytes, &pcmBytes);
        if (!Mp3StatusDeliversPcm(status)) {
            m_decoder.reset(); // the decoder cannot go on with this stream
            return decoded;
        }
        decoded = true;
        m_sampleRate = Mp3DecoderSampleRate(m_decoder.get());
        m_channels = Mp3DecoderChannels(m_decoder.get());
        AppendToBuffer(m_output, reinterpret_cast<const unsigned char*>(m_frame.data()), pcmBytes);
    }
}
