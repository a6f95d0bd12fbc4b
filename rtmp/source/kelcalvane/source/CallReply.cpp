/*
 * Builds and queues the replies to calls the server made, through the command interpreter, on the
 * caller's channel. Refused replies are tracked as a run in a RefusalEpisode: the first drop of a
 * run is logged, and the run's count is logged when it ends. That happens on a send that is taken,
 * or through endDroppedReplies. The file also wraps malloc blocks as byte buffers.
 */
#include "CallReply.h"

#include "rtmp/Logger.h"
#include "rtmp/RtmpMessage.h"

#include <cstdlib>

namespace NsKelCalvane {

void endDroppedReplies(NsCommon::RefusalEpisode& dropped)
{
    // end() gives the size of the run that just ended. Nothing is logged when no reply was
    // dropped.
    if (const uint64_t count = dropped.end(); count > 0) {
        SDK_LOG(NsCommon::LogError,
                "[NetConnection]: %llu answers to the server's calls were dropped while it did not read",
                static_cast<unsigned long long>(count));
    }
}

void sendCallReply(Interpreter& interpreter, IChannel& channel, NsCommon::RefusalEpisode& dropped,
                   int32_t transactionId, ECommandResponse response, std::shared_ptr<IByteBuffer> values)
{
    auto description = createPropertySheet();
    setPropertyValue<char>(description, PropMessageType, static_cast<char>(Amf0Command));
    setPropertyValue<int>(description, PropCommandType, kCommandCallReply);
    setPropertyValue<unsigned>(description, PropTransactionId, static_cast<unsigned>(transactionId));
    setPropertyValue<int>(description, PropCommandResponse, response);
    if (values) {
        setPropertyValue<std::shared_ptr<IByteBuffer>>(description, PropUserArguments, std::move(values));
    }
    auto message = interpreter.CreateCommandMessage(channel.getProtocolId(), description);
    // When the interpreter builds no message, nothing is sent and the drop run is left as it was.
    if (!message) {
        return;
    }
    // A reply that is taken ends any run of drops and logs its count. A closed channel gets only a
    // detail log and is not counted as a drop. Otherwise refuse() counts the drop and is true only
    // for the first drop of a run, which alone is logged.
    if (channel.send(message, PriorityData)) {
        endDroppedReplies(dropped);
    } else if (channel.isClosed()) {
        SDK_LOG(NsCommon::LogDetail, "[NetConnection]: The answer to the server's call %d was not sent: the "
                                     "connection is closed",
                transactionId);
    } else if (dropped.refuse()) {
        SDK_LOG(NsCommon::LogError,
                "[NetConnection]: The answer to the server's call %d was dropped: %llu bytes wait unsent for a "
                "server that does not read, or %llu for all servers of the process; further drops are counted",
                transactionId, static_cast<unsigned long long>(kMaxUnsentBytes),
                static_cast<unsigned long long>(getMaxUnsentBytesPerProcess()));
    }
}

std::shared_ptr<IByteBuffer> adoptBlock(const char* data, unsigned length)
{
    if (!data || length == 0) {
        // A non-null block of length 0 is freed here because no buffer will own it; free(nullptr)
        // does nothing.
        std::free(const_cast<char*>(data));
        return nullptr;
    }
    // The new buffer owns the block from here on.
    return IByteBuffer::Create(length, const_cast<char*>(data));
}

} // namespace NsKelCalvane
