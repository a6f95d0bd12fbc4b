#pragma once
// The binary messages between a browser and the worker. Every integer is big-endian:
//
//   type (1) | timestamp ms (4) | name length L (4) | name (L) | [pieces left (2)] | payload
//
// The name is the browser's stream id ("nsId"). The piece count is present only in video
// frames to the browser while the connection fragments video.

#include "bridge/QueuedPacket.h"

#include "platform/RandomAccessStream.h"

#include <cstdint>
#include <optional>
#include <string>

namespace NsBridge {

enum EMediaFrameType : uint8_t {
    kMediaAudio = 3,
    kMediaVideo = 4,
    kMediaVideoKeyFrame = 5, // inside the worker only; leaves as kMediaVideo
    kMediaVideoFragment = 6, // later pieces of a fragmented video frame; leave as kMediaVideo
};

struct MediaFrameHeader {
    uint8_t type = 0;
    uint32_t timestamp = 0;
    std::string streamName;
    uint32_t payloadOffset = 0; // where the payload begins in the message
};

enum class EBrowserFrameVerdict {
    kRoute,           // a frame for a stream: look the name up
    kUnsupportedType, // answer "Unsupported message type"
    kDrop,            // too short or without a name: dropped without answer
};

struct BrowserFrame {
    EBrowserFrameVerdict verdict = EBrowserFrameVerdict::kDrop;
    MediaFrameHeader header;
};

// Size of the pieces a video body of `length` bytes is cut into: the configured size, raised
// where needed so that the count of pieces left always fits its 16 bits.
uint32_t VideoPieceSize(uint32_t configuredSize, uint32_t length);

// One frame to the browser, ready to queue with the time stamp `queuedAt`: the head, the count
// of pieces left when given, then `length` payload bytes.
QueuedPacket MakeMediaFrame(uint8_t type, uint32_t timestamp, const std::string& streamName,
                            std::optional<uint16_t> piecesLeft, const void* payload, uint32_t length, int64_t queuedAt);

// Reads the head of a binary message from the browser (types 3 and 4 only). A name that runs
// past the end of the message is not read (nothing is copied): the frame is routed with an
// empty name, which no stream has.
BrowserFrame ParseBrowserFrame(const uint8_t* bytes, size_t length);

} // namespace NsBridge
