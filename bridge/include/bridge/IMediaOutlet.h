#pragma once
// One browser's queue of outgoing media frames as the media path sees it. The browser's
// connection handler keeps it (weakly), so that a frame reaches its session without looking
// the session up.

#include "bridge/QueuedPacket.h"

#include <cstdint>

namespace NsBridge {

class IMediaOutlet {
public:
    virtual ~IMediaOutlet() = default;
    // From any thread: queues one frame of the media stream `streamKey` (frames of one key
    // leave in order); true when the session is open afterwards.
    virtual bool QueueMedia(uint64_t streamKey, QueuedPacket frame) = 0;
};

} // namespace NsBridge
