/*
 * Helpers a channel uses to reach its protocol stack: they fetch the scheduler or interpreter
 * layer by component kind, report a stack as closed when it has no scheduler, and queue an
 * outgoing message on one message stream through the scheduler. Before queuing, the message's
 * timestamp, type and length are logged when tracing is on.
 */
#include "ChannelSend.h"

#include "rtmp/Logger.h"
#include "rtmp/MessageInterpreter.h"

std::shared_ptr<IMessageScheduler> schedulerOf(const std::shared_ptr<IProtocolStack>& stack)
{
    return stack ? NsCommon::queryAs<IMessageScheduler>(stack->getLayer(ComponentScheduler), IID_IMessageScheduler)
                 : nullptr;
}

std::shared_ptr<IMessageInterpreter> interpreterOf(const std::shared_ptr<IProtocolStack>& stack)
{
    return stack ? NsCommon::queryAs<IMessageInterpreter>(stack->getLayer(ComponentInterpreter),
                                                          IID_IMessageInterpreter)
                 : nullptr;
}

bool isClosedStack(const std::shared_ptr<IProtocolStack>& stack)
{
    auto scheduler = schedulerOf(stack);
    // A null stack, or one without a scheduler, counts as closed, so callers stop sending instead
    // of failing on each message.
    return !scheduler || scheduler->isClosed();
}

bool queueOnStream(const std::shared_ptr<IProtocolStack>& stack, const std::shared_ptr<IMessage>& message,
                   int32_t streamId, EMessagePriority priority)
{
    auto scheduler = schedulerOf(stack);
    if (!scheduler) {
        SDK_ASSERT_FAILED();
        SDK_LOG(NsCommon::LogAssert, "[Channel]: Protocol stack does not exist while sending message");
        return false;
    }
    if (NsCommon::LoggerCfg::passes(NsCommon::LogTrace)) {
        const unsigned length = static_cast<unsigned>(getPropertyValue<int>(message, PropMessageLength));
        const unsigned timestamp = static_cast<unsigned>(getPropertyValue<int>(message, PropTimestamp));
        const int type = static_cast<uint8_t>(getPropertyValue<char>(message, PropMessageType));
        const bool media = type == Audio || type == Video || type == Amf0Data;
        // Audio, video and AMF0 data messages are logged at trace level; any other type is logged
        // only when detail logging also passes.
        if (media || NsCommon::LoggerCfg::passes(NsCommon::LogDetail)) {
            NsCommon::logFormatted(media ? NsCommon::LogTrace : NsCommon::LogDetail, __FILE__, __LINE__,
                                   "[NetStream]: Incoming message details. Timestamp: %u\tType: %d\tLength: %u",
                                   timestamp, type, length);
        }
    }
    return scheduler->scheduleWithinBound(message, streamId, priority);
}
