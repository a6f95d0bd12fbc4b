#pragma once
// The top layer of a connection's stack: protocol control messages become events (and events
// become control messages); every other message goes to the sink of its message stream.

#include "EventSource.h"
#include "Interface.h"
#include "MessagePipeline.h"
#include "MessageScheduler.h"

#include <cstdint>
#include <memory>

enum EUserControlEventType : int32_t {
    StreamBegin = 0,
    StreamEnd = 1,
    StreamDry = 2,
    SetBufferLen = 3,
    StreamIsRecorded = 4,
    StreamIsLive = 5,
    PingRequest = 6,
    PingResponse = 7,
};

// The log name of a user control event ("Undefined" for other values).
const char* GetUserControlEventString(int32_t type);

class IMessageInterpreter : public IInterface {
public:
    // Routes the stream's incoming messages to `sink` (held weakly). A stream that is already
    // registered keeps its sink: false, with an assertion report.
    virtual bool registerStream(int32_t streamId, std::shared_ptr<IMessageSink> sink) = 0;
    virtual void unregisterStream(int32_t streamId) = 0;
    virtual void setScheduler(std::shared_ptr<IMessageScheduler> scheduler) = 0;
    // Queues a user control message about `streamId`; the event type is PropUserControlEvent.
    virtual void sendUserControlEvent(int32_t streamId, std::shared_ptr<IPropertySheet> event) = 0;
};

std::shared_ptr<IInterface> createRtmpInterpreter(bool isServer);
