#pragma once
// Cuts the byte stream of one RTMPT connection into whole messages, whatever the sizes of
// the pieces it arrives in.

#include "ByteBuffer.h"
#include "Interface.h"
#include "PropertyValue.h"

#include <memory>

class IHttpPacketBuilder : public IInterface {
public:
    enum EKind : int {
        Requests = 0,
        Replies = 1,
    };

    // Parses as far as the bytes allow and queues every message that becomes complete (its
    // sheet holds the parsed lines and headers, PropArrivalTime and PropPayload, the body).
    // Takes the buffer over. Refused input throws Exception(28); the builder is not used again.
    virtual void Append(std::shared_ptr<IByteBuffer> bytes, int kind) = 0;
    virtual bool HasPacket() = 0;
    // The oldest queued message, or empty.
    virtual std::shared_ptr<IPropertySheet> PopPacket() = 0;
};

std::shared_ptr<IHttpPacketBuilder> createHttpPacketBuilder();
