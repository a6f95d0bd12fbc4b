#pragma once
// The lowest layer of a protocol stack: where the transport meets the stack's layers.

#include "EventSource.h"
#include "Interface.h"

#include <memory>

class ITransportAdaptor : public IInterface {
public:
    // The protocol controller's pump and sink, held weakly.
    virtual void setBytesPump(std::shared_ptr<IBytesPump> pump) = 0;
    virtual void setBytesSink(std::shared_ptr<IBytesSink> sink) = 0;
};

std::shared_ptr<IInterface> createRtmpTxAdaptor();
