#pragma once
// Picks the decoder for an FLV audio header byte.

#include "media/AudioDecoder.h"

#include <memory>

// Nellymoser (all three kinds), Speex, G.711 (both laws), MP3 and Opus; null for any other
// codec or a header beyond a byte.
std::shared_ptr<IAudioDecoder> CreateAudioDecoder(const AudioTagHeader& header);
