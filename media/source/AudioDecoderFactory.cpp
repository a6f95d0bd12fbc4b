/*
 * Chooses the decoder class for an FLV audio tag header by the codec it names. The three
 * Nellymoser variants share one class, as do G.711 A-law and µ-law and both MP3 variants; each
 * decoder receives the header.
 */
#include "media/AudioDecoderFactory.h"

#include "media/G711Decompressor.h"
#include "media/Mp3Decompressor.h"
#include "media/NellyDecompressor.h"
#include "media/OpusDecompressor.h"
#include "media/SpeexDecompressor.h"

#include <boost/log/trivial.hpp>

std::shared_ptr<IAudioDecoder> CreateAudioDecoder(const AudioTagHeader& header)
{
    switch (GetCodecFromHeader(header)) {
    case AudioCodec::Nelly16k:
    case AudioCodec::Nelly8k:
    case AudioCodec::Nelly:
        BOOST_LOG_TRIVIAL(debug) << "Creating nelly moser decoder";
        return std::make_shared<CNellyDecompressor>(header);
    case AudioCodec::Speex:
        BOOST_LOG_TRIVIAL(debug) << "Creating Speex decoder";
        return std::make_shared<CSpeexDecompressor>(header);
    case AudioCodec::G711A:
    case AudioCodec::G711U:
        BOOST_LOG_TRIVIAL(debug) << "Creating G711 decoder";
        return std::make_shared<CG711Decompressor>(header);
    case AudioCodec::Mp3:
    case AudioCodec::Mp3_8k:
        BOOST_LOG_TRIVIAL(debug) << "Creating mp3 decoder";
        return std::shared_ptr<IAudioDecoder>(new CMp3Decompressor(header));
    case AudioCodec::Opus:
        BOOST_LOG_TRIVIAL(debug) << "Creating opus decoder";
        return std::make_shared<COpusDecompressor>(header);
    // Codecs without a decoder class here give a null pointer rather than an exception.
    default:
        return nullptr;
    }
}
