/*
 * Helpers that wrap one named value, or one name, into the property sheets carried by
 * shared-object events. They also pack a list of events into a single AMF0 shared-object command
 * message for a channel, and check, copy or extract value buffers. No function keeps state; each
 * builds its result from its arguments alone.
 */
#include "SharedObjectSending.h"

#include "rtmp/Amf.h"
#include "rtmp/MessageScheduler.h"
#include "rtmp/RtmpMessage.h"

namespace NsKelCalvane {

std::shared_ptr<IPropertySheet> valuesEventData(const std::string& name, std::shared_ptr<IByteBuffer> value)
{
    auto values = std::make_shared<TSharedObjectValues>();
    values->emplace(name, std::move(value));
    auto data = createPropertySheet();
    setPropertyValue<std::shared_ptr<TSharedObjectValues>>(data, PropSharedObjectValues, values);
    return data;
}

std::shared_ptr<IPropertySheet> nameEventData(const std::string& name)
{
    auto data = createPropertySheet();
    setPropertyValue<std::string>(data, PropSharedObjectEventName, name);
    return data;
}

bool sendSharedObjectMessage(Interpreter& interpreter, IChannel& channel, const std::string& name, uint32_t version,
                             uint32_t flags, TSharedObjectEvents events)
{
    // The container carries the object name, version and flags, and the events are moved into it.
    // The sheet then marks the message type so the interpreter builds a shared-object message.
    auto container = std::make_shared<ContainerCommand>(name, static_cast<int>(version), static_cast<int>(flags), 0);
    container->m_events = std::move(events);
    auto description = createPropertySheet();
    setPropertyValue<char>(description, PropMessageType, static_cast<char>(Amf0SharedObject));
    setPropertyValue<std::shared_ptr<ContainerCommand>>(description, PropSharedObjectEvents, container);
    auto message = interpreter.CreateCommandMessage(channel.getProtocolId(), description);
    if (!message) {
        return false;
    }
    return channel.send(message, PriorityData);
}

bool holdsAmfValue(const std::shared_ptr<IByteBuffer>& value, bool& readable)
{
    // readable starts true, so a null or empty buffer reports no value without being called
    // unreadable.
    readable = true;
    if (!value || value->getSize() == 0) {
        return false;
    }
    std::shared_ptr<IPropertyValue> read;
    // The value is read with its type marker.
    if (NsAmf::amfDeserialize(value, read, true) == NsAmf::kAmfFailure) {
        readable = false;
        return false;
    }
    // Null and Undefined read as an empty value.
    return read != nullptr;
}

std::shared_ptr<IByteBuffer> copyOfBytes(const void* data, unsigned length)
{
    if (!data || length == 0) {
        return nullptr;
    }
    auto copy = IByteBuffer::Create(length, nullptr);
    copy->write(static_cast<const char*>(data), length);
    return copy;
}

unsigned copyValueBytes(const std::shared_ptr<IByteBuffer>& value, void* buffer, unsigned length)
{
    // The whole value is copied or nothing is: a buffer smaller than the value gets 0 rather than
    // a truncated copy.
    if (!value || !buffer || length == 0 || length < value->getSize()) {
        return 0;
    }
    const unsigned size = value->getSize();
    value->read(static_cast<char*>(buffer), size);
    return size;
}

} // namespace NsKelCalvane
