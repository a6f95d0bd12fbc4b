#pragma once
// Queuing a message of one message stream of a connection: shared by the channel (stream 0)
// and its sub-channels.

#include "rtmp/MessageScheduler.h"
#include "rtmp/ProtocolStack.h"

#include <memory>

// False when the connection holds kMaxUnsentBytes unsent, all connections of the process hold
// their bound, the connection is closed, or it has no stack: nothing is queued.
[[nodiscard]] bool queueOnStream(const std::shared_ptr<IProtocolStack>& stack, const std::shared_ptr<IMessage>& message,
                                 int32_t streamId, EMessagePriority priority);

// Whether the connection of `stack` takes no message any more (a connection without a stack
// never does).
bool isClosedStack(const std::shared_ptr<IProtocolStack>& stack);

// The stack's layers of a kind, as their interface.
std::shared_ptr<IMessageScheduler> schedulerOf(const std::shared_ptr<IProtocolStack>& stack);
std::shared_ptr<class IMessageInterpreter> interpreterOf(const std::shared_ptr<IProtocolStack>& stack);
