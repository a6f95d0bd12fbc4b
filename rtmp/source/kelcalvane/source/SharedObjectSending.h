#pragma once
// Building and sending the shared-object messages of client and server objects, and the value
// helpers both kinds of object share.

#include "rtmp/Channel.h"
#include "rtmp/CommandInterpreter.h"
#include "rtmp/SharedObjectMessage.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace NsKelCalvane {

using TSharedObjectEvents = std::vector<ContainerCommand::TEvent>;

// The data of an event that carries names with values (property 63); `value` may be empty.
std::shared_ptr<IPropertySheet> valuesEventData(const std::string& name, std::shared_ptr<IByteBuffer> value);
// The data of a Success event (property 64).
std::shared_ptr<IPropertySheet> nameEventData(const std::string& name);

// Queues one type-19 message of object `name` holding `events` on `channel` at data priority.
// False when no message could be made or the channel refused it (too much waits unsent).
// Encoder failures pass to the caller.
[[nodiscard]] bool sendSharedObjectMessage(Interpreter& interpreter, IChannel& channel, const std::string& name,
                                           uint32_t version, uint32_t flags, TSharedObjectEvents events);

// True when the AMF0 value in `value` reads as a value (not Null, not Undefined); `readable`
// tells whether it could be read at all. An empty buffer is no value.
bool holdsAmfValue(const std::shared_ptr<IByteBuffer>& value, bool& readable);

// A new buffer holding a copy of `length` bytes; empty for null data or length 0.
std::shared_ptr<IByteBuffer> copyOfBytes(const void* data, unsigned length);

// Copies `value` into `buffer`: the byte count, or 0 (nothing copied) for an empty value, a
// null buffer or one smaller than the value.
unsigned copyValueBytes(const std::shared_ptr<IByteBuffer>& value, void* buffer, unsigned length);

} // namespace NsKelCalvane
