#pragma once
// Decoder configurations in the FLV tag data of RTMP media: a server sends one at the start of a
// stream (some repeat it later), and a browser's decoder can decode nothing of the stream
// without it.

#include <cstdint>

namespace NsBridge {

// The AVCDecoderConfigurationRecord: a video body of codec 7 (AVC) with packet type 0 (not a
// command frame, frame type 5, whose second byte is a command).
bool IsAvcDecoderConfiguration(const uint8_t* body, uint32_t length);

// The AAC AudioSpecificConfig: an audio body of sound format 10 (AAC) with packet type 0.
bool IsAacDecoderConfiguration(const uint8_t* body, uint32_t length);

} // namespace NsBridge
