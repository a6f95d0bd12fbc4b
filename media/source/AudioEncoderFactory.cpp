/*
 * Maps an audio codec to a fresh encoder: the three Nelly variants share one compressor type, Opus
 * gets its own encoder, and any other codec yields null.
 */
#include "media/AudioEncoder.h"
#include "media/NellyCompressor.h"
#include "media/OpusEncoder.h"

std::unique_ptr<NsCommon::IAudioEncoder> CreateAudioEncoder(AudioCodec codec)
{
    switch (codec) {
    case AudioCodec::Nelly16k:
    case AudioCodec::Nelly8k:
    case AudioCodec::Nelly:
        return std::make_unique<CNellyCompressor>();
    case AudioCodec::Opus:
        return std::make_unique<COpusEncoder>();
    default:
        return nullptr;
    }
}
