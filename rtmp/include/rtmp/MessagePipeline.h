#pragma once
// The two message-level links of a connection's layers: complete messages are pushed up into a
// message sink, and outgoing messages are pulled down out of a message pump.

#include "Interface.h"
#include "RtmpMessage.h"

#include <memory>

class IMessageSink : public IInterface {
public:
    // Hands one complete message to the layer above.
    virtual void PushMessage(std::shared_ptr<IMessage> message) = 0;
};

class IMessagePump : public IInterface {
public:
    // The message whose next chunk is to be written; empty when nothing is queued. The message
    // stays queued until its PropBytesChunked equals its PropMessageLength.
    virtual std::shared_ptr<IMessage> fetch() = 0;
};
