#pragma once
// The chunk layer of a connection: received bytes become complete messages, queued messages
// leave as chunks.

#include "Interface.h"
#include "MessagePipeline.h"

#include <memory>

class IChunkifier : public IInterface {
public:
    virtual void setMessageSink(std::weak_ptr<IMessageSink> sink) = 0;
    virtual void setMessagePump(std::weak_ptr<IMessagePump> pump) = 0;
    // True once the layer has refused the peer's input (a message above the length limit, the
    // memory budget for unfinished messages or the cap on unfinished chunk streams exceeded, an
    // invalid chunk size, a failing message sink). From then on received bytes are dropped; the
    // layer has logged the reason and fired Disconnected (no sheet) on its event source, and
    // the connection is to be closed by its owner.
    virtual bool isInputClosed() = 0;
};

// A new chunk layer with both chunk sizes at 128. It is also an IBytesSink, an IBytesPump, an
// IEventObserver and an IEventSource.
std::shared_ptr<IChunkifier> createRtmpChunkifier();
