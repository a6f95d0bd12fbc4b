#pragma once
// The layer between the transport and the chunk layer: RTMP handshake and flow control.

#include "EventSource.h"
#include "Interface.h"

#include <memory>

class IProtocolController : public IInterface {
public:
    // Fires DataReady on the controller's own event source (the transport's writer wakes).
    virtual void notifyDataReady() = 0;
    // The chunk layer's pump and sink, held weakly.
    virtual void setBytesPump(std::shared_ptr<IBytesPump> pump) = 0;
    virtual void setBytesSink(std::shared_ptr<IBytesSink> sink) = 0;
};

// A controller playing the server side of the handshake when `isServer`, else the client side.
std::shared_ptr<IInterface> createRtmpProtocolController(bool isServer);
