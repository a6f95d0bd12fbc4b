#pragma once
// The outgoing message queues of one connection, served by stream and priority.

#include "Interface.h"
#include "MessagePipeline.h"
#include "RtmpMessage.h"

#include <cstdint>
#include <memory>

// The weight of an outgoing message's queue. Any positive value works; these are the ones the
// senders use.
enum EMessagePriority : int32_t {
    PriorityVideo = 1,
    PriorityData = 10,     // data messages, shared-object updates, the connect command
    PriorityAudio = 100,
    PriorityControl = 1000, // protocol control messages, remote calls, stream commands
};

// What one connection may hold unsent of its application's messages (calls, stream commands,
// media, data and shared-object updates): a server that stops reading costs the process at most
// this much per connection, while a few seconds of high-rate video or several of the largest
// browser calls still fit.
inline constexpr uint64_t kMaxUnsentBytes = uint64_t{16} << 20;
// What all connections of the process together may hold unsent of those messages, unless changed
// with setMaxUnsentBytesPerProcess: many connections to servers that stop reading cost the process
// no more than this.
inline constexpr uint64_t kDefaultMaxUnsentBytesPerProcess = uint64_t{256} << 20;

// The process-wide bound in force, and what all connections hold unsent now. Any thread; a bound
// lowered below what is held refuses new messages until enough have been sent.
uint64_t getMaxUnsentBytesPerProcess();
void setMaxUnsentBytesPerProcess(uint64_t bytes);
uint64_t getUnsentBytesOfProcess();

class IMessageScheduler : public IInterface {
public:
    // Queues `message` under (streamId, priority), stamps its PropMessagePriority and fires
    // DataReady.
    virtual void schedule(std::shared_ptr<IMessage> message, int32_t streamId, EMessagePriority priority) = 0;
    // The same when the bytes already queued and the message's own stay within kMaxUnsentBytes,
    // and those of all connections within the process-wide bound; otherwise false, and nothing
    // is queued. Also false once the queues are closed (isClosed tells the two apart).
    [[nodiscard]] virtual bool scheduleWithinBound(std::shared_ptr<IMessage> message, int32_t streamId,
                                                   EMessagePriority priority) = 0;
    // Drops the queued messages of the stream. A message of it that is already partly written
    // stays until its last chunk is out, so the peer never sees half a message.
    virtual void clearStream(int32_t streamId) = 0;
    // The connection is closing: scheduleWithinBound takes no message from now on, while what is
    // queued still goes out, and so do the protocol's own messages (schedule), which the chunk
    // writer needs until its last chunk. closeQueues, or the end of the transport that the queues
    // feed (TransportEnded), drops what is left.
    virtual void refuseNew() = 0;
    // The connection is gone or closing without its queue: drops the queued messages of every
    // stream, partly written ones too, and takes no message from now on (schedule drops it,
    // scheduleWithinBound answers false). Their bytes go back to the process-wide bound at once.
    virtual void closeQueues() = 0;
    // refuseNew or closeQueues ran: a refused message was refused because the connection is
    // closed, not because a bound is full.
    virtual bool isClosed() = 0;
    // Fires DataReady when any message is queued.
    virtual void hasPending() = 0;
    virtual unsigned getTotalPending() = 0;
    virtual unsigned getPendingCount(int32_t streamId) = 0;
    // The length of every queued message together (a partly written one counts whole).
    virtual uint64_t getPendingBytes() = 0;
};

// A new, empty scheduler; it is also an IMessagePump and an IEventSource.
std::shared_ptr<IMessageScheduler> createRtmpScheduler();
