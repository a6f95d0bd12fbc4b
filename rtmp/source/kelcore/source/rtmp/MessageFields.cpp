/*
 * Collects type, length, timestamp and stream id from a message: directly from an IRtmpMessage
 * when it is one, otherwise from its property sheet.
 */
#include "MessageFields.h"

MessageFields readMessageFields(const std::shared_ptr<IMessage>& message)
{
    MessageFields fields;
    if (auto* rtmp = dynamic_cast<IRtmpMessage*>(message.get())) {
        fields.type = rtmp->getType();
        fields.length = rtmp->getLength();
        fields.timestamp = rtmp->getTimestamp();
        fields.streamId = rtmp->getStreamId();
        return fields;
    }
    // The type property is read as char and cast to uint8_t, so type values above 127 keep their
    // byte value.
    fields.type = static_cast<uint8_t>(getPropertyValue<char>(message, PropMessageType));
    fields.length = getPropertyValue<unsigned>(message, PropMessageLength);
    fields.timestamp = getPropertyValue<unsigned>(message, PropTimestamp);
    fields.streamId = getPropertyValue<unsigned>(message, PropMessageStreamId);
    return fields;
}
