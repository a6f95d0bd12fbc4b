/*
 * Represents one message stream on a shared protocol stack. Sends are queued on the scheduler
 * under this sub-channel's stream id. Incoming messages for that id reach its sink once
 * setStreamId registers the id with the interpreter. close() removes that registration and drops
 * messages still queued for the stream.
 */
#include "SubChannelImpl.h"

#include "ChannelSend.h"

#include "rtmp/Logger.h"
#include "rtmp/MessageInterpreter.h"

SubChannel::SubChannel(std::shared_ptr<IProtocolStack> stack) : m_pProtocolStack(std::move(stack)) {}

void SubChannel::queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id)
{
    NsCommon::answerQuery<NsCommon::Offer<ISubChannel, IID_ISubChannel>>(result, id, this);
}

bool SubChannel::send(std::shared_ptr<IMessage> message, EMessagePriority priority)
{
    return queueOnStream(m_pProtocolStack, message, m_streamId, priority);
}

bool SubChannel::isClosed()
{
    return isClosedStack(m_pProtocolStack);
}

void SubChannel::setMessageSink(std::shared_ptr<IMessageSink> sink)
{
    // Only a weak reference is kept; setStreamId locks it at registration, so the sink must be set
    // first and must still be alive then.
    m_pMessageSink = sink;
}

unsigned SubChannel::getPendingCount()
{
    auto scheduler = schedulerOf(m_pProtocolStack);
    return scheduler ? scheduler->getPendingCount(m_streamId) : 0;
}

bool SubChannel::setStreamId(int streamId)
{
    auto interpreter = interpreterOf(m_pProtocolStack);
    if (!interpreter) {
        // With no interpreter, the id is stored without registering, so close() will not try to
        // unregister it.
        m_streamId = streamId;
        return true;
    }
    // A refused id is not kept: the sub-channel stays without one.
    if (streamId == 0) {
        // Stream 0 belongs to the connection itself.
        SDK_LOG(NsCommon::LogError, "[SubChannel]: Refusing message stream 0");
        return false;
    }
    // Registration fails for an id already in use on this connection.
    if (!interpreter->registerStream(streamId, m_pMessageSink.lock())) {
        SDK_LOG(NsCommon::LogError, "[SubChannel]: Message stream %d is already in use", streamId);
        return false;
    }
    m_bRegistered = true;
    m_streamId = streamId;
    return true;
}

int SubChannel::getStreamId()
{
    return m_streamId;
}

void SubChannel::close()
{
    unregisterStream();
    // The queue is cleared even when the stream was never registered.
    discardPending();
}

void SubChannel::unregisterStream()
{
    auto interpreter = interpreterOf(m_pProtocolStack);
    if (interpreter && m_bRegistered) {
        interpreter->unregisterStream(m_streamId);
        m_bRegistered = false;
    }
}

void SubChannel::discardPending()
{
    if (auto scheduler = schedulerOf(m_pProtocolStack)) {
        scheduler->clearStream(m_streamId);
    }
}

EProtocolId SubChannel::getProtocolId()
{
    return m_pProtocolStack ? m_pProtocolStack->getProtocolId() : ProtocolNone;
}

void SubChannel::sendUserControlEvent(std::shared_ptr<IPropertySheet> event)
{
    if (auto interpreter = interpreterOf(m_pProtocolStack)) {
        interpreter->sendUserControlEvent(m_streamId, std::move(event));
    }
}
