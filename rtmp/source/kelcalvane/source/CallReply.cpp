#include "CallReply.h"

#include "rtmp/RtmpMessage.h"

#include <cstdlib>

namespace NsKelCalvane {

void sendCallReply(Interpreter& interpreter, IChannel& channel, int32_t transactionId, ECommandResponse response,
                   std::shared_ptr<IByteBuffer> values)
{
    auto description = createPropertySheet();
    setPropertyValue<char>(description, PropMessageType, static_cast<char>(Amf0Command));
    setPropertyValue<int>(description, PropCommandType, kCommandCallReply);
    setPropertyValue<unsigned>(description, PropTransactionId, static_cast<unsigned>(transactionId));
    setPropertyValue<int>(description, PropCommandResponse, response);
    if (values) {
        setPropertyValue<std::shared_ptr<IByteBuffer>>(description, PropUserArguments, std::move(values));
    }
    if (auto message = interpreter.CreateCommandMessage(channel.getProtocolId(), description)) {
        channel.send(message, PriorityData);
    }
}

std::shared_ptr<IByteBuffer> adoptBlock(const char* data, unsigned length)
{
    if (!data || length == 0) {
        std::free(const_cast<char*>(data));
        return nullptr;
    }
    return IByteBuffer::Create(length, const_cast<char*>(data));
}

} // namespace NsKelCalvane
