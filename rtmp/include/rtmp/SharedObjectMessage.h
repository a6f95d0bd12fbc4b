#pragma once
// The body of a shared-object message (type 19; type 16 has one more leading byte 0x00):
// the name (16-bit length and bytes), version, flags and reserved word (32-bit big-endian),
// then event records of a type byte, a 32-bit payload length L and L payload bytes.

#include "ByteBuffer.h"
#include "CommandRecords.h"

#include <map>
#include <memory>
#include <string>

namespace NsKelCalvane {

// Property 63 of an event: property names (ordered byte-wise) with their values, each one
// complete AMF0 value with its marker; a value may be absent. For SendMsg the one key is the
// method name and the value holds the argument bytes.
using TSharedObjectValues = std::map<std::string, std::shared_ptr<IByteBuffer>>;

// The type-19 body of `container`. Events that cannot be expressed (Status, unknown types, a
// SendMsg without exactly one entry) are reported and written with what can be written; a
// Change or RequestChange entry without a value travels in a Remove or RequestRemove record
// right after it. Names longer than 65535 bytes, or a body larger than the largest message,
// throw Exception(NsAmf::kAmfUnencodable); "Out of Memory" passes too.
std::shared_ptr<IByteBuffer> serializeContainerCommand(const std::shared_ptr<ContainerCommand>& container);

// The container of a received type-16 or type-19 body, or an empty pointer when the message
// is dropped: a type-16 body whose first byte is not 0, or any record that does not fit the
// body or whose payload does not parse within exactly its L bytes (logged at level 2).
// Never throws for bad data.
std::shared_ptr<ContainerCommand> deserializeContainerCommand(const std::shared_ptr<IByteBuffer>& body,
                                                              unsigned messageType);

} // namespace NsKelCalvane
