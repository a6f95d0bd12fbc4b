// Encoding a shared-object container into the body of a type-19 message.

#include "Amf0Writer.h"
#include "AmfSink.h"
#include "BoundedBytes.h"
#include "SharedObjectValues.h"

#include "rtmp/Logger.h"
#include "rtmp/SharedObjectMessage.h"

#include <functional>

namespace NsKelCalvane {

using namespace NsAmf;

std::shared_ptr<TSharedObjectValues> sharedObjectValuesOf(const std::shared_ptr<IPropertySheet>& sheet)
{
    // A null sheet, a missing property or a property of another type all yield nullptr.
    if (!sheet) {
        return nullptr;
    }
    auto held = std::dynamic_pointer_cast<PropertyValue<std::shared_ptr<TSharedObjectValues>>>(
        getProperty(sheet, PropSharedObjectValues));
    return held ? held->value() : nullptr;
}

namespace {

using TPayloadWriter = std::function<void(AmfSink&)>;

void writeBytes(AmfSink& sink, const std::shared_ptr<IByteBuffer>& value)
{
    // The stored bytes are written as they are, with no re-encoding. A null or empty value adds
    // nothing.
    if (value && value->getSize() > 0) {
        BufferBytes bytes(value);
        sink.put(bytes.bytes().data(), bytes.bytes().size());
    }
}

// One event record: the type byte, the payload's length, the payload.
void writeRecord(AmfSink& sink, int type, const TPayloadWriter& payload)
{
    // A sink without a buffer only counts bytes. The payload runs twice, so it must write the same
    // bytes each time or the length field will not match.
    AmfSink measure(nullptr);
    payload(measure);
    sink.putU8(static_cast<uint8_t>(type));
    sink.putU32(measure.position());
    payload(sink);
}

void writeNames(AmfSink& sink, const TSharedObjectValues* values, bool withValues)
{
    if (!values) {
        return;
    }
    for (const auto& [name, value] : *values) {
        // withValues picks either the entries that hold a value (written as name and bytes) or
        // those that do not (name only).
        if (withValues == (value != nullptr)) {
            writeAmfShortString(sink, name);
            if (withValues) {
                writeBytes(sink, value);
            }
        }
    }
}

// Change and RequestChange: the entries with a value, then the ones without as a removal.
void writeChangeRecords(AmfSink& sink, int type, const TSharedObjectValues* values)
{
    bool anyWithValue = false;
    bool anyWithout = false;
    if (values) {
        for (const auto& entry : *values) {
            (entry.second ? anyWithValue : anyWithout) = true;
        }
    }
    // Example: {a: value, b: null} gives a Change with a, then a Remove with b. An empty or
    // missing list still gives one empty record of the original type.
    if (anyWithValue || !anyWithout) {
        writeRecord(sink, type, [&](AmfSink& out) { writeNames(out, values, true); });
    }
    if (anyWithout) {
        const int removal =
            type == kSharedObjectEvent_Change ? kSharedObjectEvent_Remove : kSharedObjectEvent_RequestRemove;
        writeRecord(sink, removal, [&](AmfSink& out) { writeNames(out, values, false); });
    }
}

// Each payload is run once to measure and once to write; only the writing run reports.
void reportUnexpressible(const AmfSink& sink)
{
    if (!sink.measuring()) {
        SDK_ASSERT_FAILED();
    }
}

void writeSendMessage(AmfSink& sink, const TSharedObjectValues* values)
{
    // Nothing to send yields a zero-length record, reported only on the writing run.
    if (!values || values->empty()) {
        reportUnexpressible(sink);
        return;
    }
    if (values->size() > 1 && !sink.measuring()) {
        SDK_LOG(NsCommon::LogTrace, "[Interpreter]: Got more than one send message event in a slot. Processing the "
                                    "first one and Ignoring the rest");
        SDK_ASSERT_FAILED();
    }
    // Only the first entry is encoded, as the method name followed by its raw argument bytes.
    const auto& [method, arguments] = *values->begin();
    writeAmfString(sink, method, true);
    writeBytes(sink, arguments);
}

void writeEvent(AmfSink& sink, const ContainerCommand::TEvent& event)
{
    const int type = event.first;
    const auto values = sharedObjectValuesOf(event.second);
    switch (type) {
    case kSharedObjectEvent_Use:
    case kSharedObjectEvent_Release:
    case kSharedObjectEvent_Clear:
    case kSharedObjectEvent_UseSuccess:
        // These events carry no payload and are written as zero-length records.
        writeRecord(sink, type, [](AmfSink&) {});
        break;
    case kSharedObjectEvent_RequestChange:
    case kSharedObjectEvent_Change:
        writeChangeRecords(sink, type, values.get());
        break;
    case kSharedObjectEvent_Success:
        writeRecord(sink, type, [&](AmfSink& out) {
            auto name = std::dynamic_pointer_cast<PropertyValue<std::string>>(
                event.second ? getProperty(event.second, PropSharedObjectEventName) : nullptr);
            // A missing name is reported and written as an empty string, so the record stays well
            // formed.
            if (!name) {
                reportUnexpressible(out);
            }
            writeAmfShortString(out, name ? name->value() : std::string());
        });
        break;
    case kSharedObjectEvent_SendMsg:
        writeRecord(sink, type, [&](AmfSink& out) { writeSendMessage(out, values.get()); });
        break;
    case kSharedObjectEvent_Remove:
    case kSharedObjectEvent_RequestRemove:
        writeRecord(sink, type, [&](AmfSink& out) { writeNames(out, values.get(), false); });
        break;
    default:
        // Unknown types are written as zero-length records and reported.
        writeRecord(sink, type, [](AmfSink& out) { reportUnexpressible(out); });
        break;
    }
}

void writeContainer(AmfSink& sink, const ContainerCommand& container)
{
    // Same layout readBody expects: name, then version, flags and reserved as 32-bit fields, then
    // the records.
    writeAmfShortString(sink, container.m_name);
    sink.putU32(static_cast<uint32_t>(container.m_version));
    sink.putU32(static_cast<uint32_t>(container.m_flags));
    sink.putU32(static_cast<uint32_t>(container.m_reserved));
    for (const auto& event : container.m_events) {
        writeEvent(sink, event);
    }
}

} // namespace

std::shared_ptr<IByteBuffer> serializeContainerCommand(const std::shared_ptr<ContainerCommand>& container)
{
    // The first pass measures, so the body buffer is allocated at exactly the size the second pass
    // fills. `container` must not be null.
    AmfSink measure(nullptr);
    writeContainer(measure, *container);
    auto body = IByteBuffer::Create(measure.position(), nullptr);
    AmfSink sink(body);
    writeContainer(sink, *container);
    return body;
}

} // namespace NsKelCalvane
