#pragma once
// Which video messages start a segment for the drop rules of a browser's queues: the key frames
// a decoder can start from, as they come in the FLV tag data of RTMP video.

#include <cstdint>

namespace NsBridge {

// A key frame that carries a picture: frame type 1 and, for AVC (codec 7), packet type 1 (NAL
// units). Neither the AVC configuration nor its end of sequence is one, nor are frames of types
// 2 to 5. A first byte with bit 7 set is the extended header of newer encoders: there the key
// frame bit (bit 4) alone decides.
bool IsKeyPicture(const uint8_t* body, uint32_t length);

} // namespace NsBridge
