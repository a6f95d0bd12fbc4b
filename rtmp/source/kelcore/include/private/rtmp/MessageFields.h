#pragma once
// The header fields of a message, read once per use. An RtmpMessage answers them from its
// header record; any other message through its property view.

#include "rtmp/RtmpMessage.h"

#include <cstdint>
#include <memory>

struct MessageFields {
    uint8_t type = 0;
    uint32_t length = 0;
    uint32_t timestamp = 0;
    uint32_t streamId = 0;
};

MessageFields readMessageFields(const std::shared_ptr<IMessage>& message);
