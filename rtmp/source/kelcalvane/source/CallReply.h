#pragma once
// Sending the answer to a call the server made: "_result" or "_error" with the server's
// transaction id, a Null command object and the AMF0 answer values, on message stream 0.

#include "RefusalEpisode.h"
#include "rtmp/Channel.h"
#include "rtmp/CommandInterpreter.h"

#include <memory>

namespace NsKelCalvane {

// Queues the reply at data priority. `values` may be empty (no values follow the Null). A reply
// the channel refuses (too much waits unsent) is dropped and counted in `dropped`, the drops of
// one connection in a row: the first of a run is logged, and the run's count once a reply is
// taken again. Any thread.
void sendCallReply(Interpreter& interpreter, IChannel& channel, NsCommon::RefusalEpisode& dropped,
                   int32_t transactionId, ECommandResponse response, std::shared_ptr<IByteBuffer> values);
// Ends a run of dropped replies (logs its count, if any): the connection is closed.
void endDroppedReplies(NsCommon::RefusalEpisode& dropped);

// A buffer owning a malloc block of `length` bytes; empty for a null block or length 0 (a
// non-null block of length 0 is freed).
std::shared_ptr<IByteBuffer> adoptBlock(const char* data, unsigned length);

} // namespace NsKelCalvane
