#pragma once
// One RTMP connection of the SDK, and the handle of one of its other message streams.

#include "EventSource.h"
#include "Interface.h"
#include "MessagePipeline.h"
#include "MessageScheduler.h"
#include "ProtocolManager.h"

#include <memory>
#include <string>

class ISubChannel : public IInterface {
public:
    // Queues `message` on this stream; false when it was dropped: the connection holds
    // kMaxUnsentBytes unsent, all connections of the process hold getMaxUnsentBytesPerProcess(),
    // the connection is closed, or (with a report) the channel had no stack.
    [[nodiscard]] virtual bool send(std::shared_ptr<IMessage> message, EMessagePriority priority) = 0;
    // The connection takes no message any more: it ended, or its close was asked. A send refused
    // on a connection that is not closed was refused by a bound.
    virtual bool isClosed() = 0;
    // The receiver of this stream's messages (held weakly); registered by setStreamId.
    virtual void setMessageSink(std::shared_ptr<IMessageSink> sink) = 0;
    virtual unsigned getPendingCount() = 0;
    // Stores the stream id and registers the sink for it. A stream id of 0, or one already
    // registered on the connection, is refused: false, nothing registered.
    virtual bool setStreamId(int streamId) = 0;
    virtual int getStreamId() = 0;
    // Unregisters the stream (only the registration this sub-channel made) and drops its queue.
    virtual void close() = 0;
    // The two halves of close: drop what is queued on the stream (a message partly written
    // still finishes), and stop receiving its messages.
    virtual void discardPending() = 0;
    virtual void unregisterStream() = 0;
    virtual EProtocolId getProtocolId() = 0;
    virtual void sendUserControlEvent(std::shared_ptr<IPropertySheet> event) = 0;
};

class IChannel : public IInterface {
public:
    // Server side: accepts connections of `protocol` on `port` (0: the protocol's default port).
    virtual void listen(EProtocolId protocol, unsigned port = 0) = 0;
    // Type 0: the transport's output size; type 1: the socket send buffer.
    virtual void setOutputBuffer(unsigned value, int type) = 0;
    virtual unsigned getOutputBuffer(int type) = 0;
    virtual bool setSendTimeout(int seconds) = 0;
    virtual bool setKeepAlive(int seconds) = 0;
    // Connects to an rtmp, rtmps or rtmpt URL; Exception(37) when no protocol accepts it. A
    // channel closed before (or by another thread during) its connect reports ChannelConnectFailed
    // at most once and opens nothing.
    virtual void connect(std::string url, std::string bindAddress, std::string bindPort) = 0;
    // Queues `message` on message stream 0; false as for ISubChannel::send.
    [[nodiscard]] virtual bool send(std::shared_ptr<IMessage> message, EMessagePriority priority) = 0;
    // As ISubChannel::isClosed.
    virtual bool isClosed() = 0;
    // Sends what is queued (for a bounded time) unless `discardMsgs`, then disconnects; from the
    // call on, the streams' messages are refused as closed. On an I/O thread it returns at once:
    // the connection sends the queue before it closes (what it cannot send goes when the
    // transport ends), and an rtmpt session says goodbye from a thread of its own.
    virtual void close(bool discardMsgs) = 0;
    // The receiver of message stream 0 (held weakly).
    virtual void setDefaultMessageSink(std::shared_ptr<IMessageSink> sink) = 0;
    virtual EProtocolId getProtocolId() = 0;
    virtual std::shared_ptr<ISubChannel> createSubChannel() = 0;
    virtual void setResultObserver(std::shared_ptr<IInterface> observer) = 0;
    virtual void sendUserControlEvent(std::shared_ptr<IPropertySheet> event) = 0;
};

std::shared_ptr<IChannel> createChannel();
