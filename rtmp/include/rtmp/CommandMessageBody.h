#pragma once
// The body of an AMF0 command message: the command's name (String), transaction id (Number),
// command object (Object, or Null when empty), then the argument bytes unchanged.

#include "ByteBuffer.h"
#include "CommandRecords.h"

#include <cstdint>
#include <memory>
#include <string>

namespace NsKelCalvane {

// The body of `command`. Writer failures pass to the caller (Amf.h).
std::shared_ptr<IByteBuffer> serializeCommandFormat(const CommandFormat& command);

// The name and transaction id at the start of `body`: the bytes they take, or
// NsAmf::kAmfFailure after a log line. Never throws.
unsigned readCommandHeader(const std::shared_ptr<IByteBuffer>& body, std::string& name, int32_t& transactionId);
// The same, with the transaction id exactly as it was sent.
unsigned readCommandHeader(const std::shared_ptr<IByteBuffer>& body, std::string& name, double& transactionId);

// The command in `body` (an AMF0 command body; an AMF3 command's leading byte is stripped by
// the caller). The transaction id follows the wire rule for doubles; a Null or absent command
// object is empty; the bytes after it become the arguments (empty when none remain). An empty
// pointer, after a log line, when the name, id or object cannot be read. Never throws.
std::shared_ptr<CommandFormat> deserializeCommandFormat(const std::shared_ptr<IByteBuffer>& body);

} // namespace NsKelCalvane
