// Decoding the body of a received shared-object message into a container. Every event record
// is checked against the body before it is read, and its payload is parsed within exactly its
// own length; anything that does not fit drops the whole message.

#include "Amf0Reader.h"
#include "BoundedBytes.h"

#include "rtmp/Logger.h"
#include "rtmp/RtmpMessage.h"
#include "rtmp/SharedObjectMessage.h"

namespace NsKelCalvane {

using namespace NsAmf;

namespace {

// The payload of one record could not be read; carries the text to log.
struct PayloadError {
    // Points at one of the constant log texts below, so it stays valid after the throw.
    const char* text;
};

// Shared by readBody and the outer catch-all; payload readers pass their own, more specific texts.
const char* const kNameError = "[Interpreter]: Encountered amf deserialization error in PushMessage while reading slot name";
const char* const kHeaderError =
    "[Interpreter]: Encountered amf deserialization error in PushMessage while reading slot header";
const char* const kRecordError =
    "[Interpreter]: Encountered amf deserialization error in PushMessage while reading event record";

// A bare name (16-bit length, bytes) from the start of `in`; its byte count.
uint32_t readBareName(const BoundedBytes& in, std::string& name, const char* errorText)
{
    // Converts the reader's Exception into PayloadError with the caller's text, so the outer
    // handler logs which field failed.
    try {
        return readAmfString(in, name, false);
    } catch (const Exception&) {
        throw PayloadError{errorText};
    }
}

std::shared_ptr<IByteBuffer> copyOf(const BoundedBytes& bytes)
{
    // The buffer is sized exactly to the bytes, and an empty range writes nothing.
    auto buffer = IByteBuffer::Create(bytes.size(), nullptr);
    if (bytes.size() > 0) {
        buffer->write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    return buffer;
}

void setValues(const std::shared_ptr<IPropertySheet>& sheet, std::shared_ptr<TSharedObjectValues> values)
{
    setPropertyValue(sheet, PropSharedObjectValues, std::move(values));
}

void readSuccess(const BoundedBytes& payload, const std::shared_ptr<IPropertySheet>& sheet)
{
    std::string name;
    // Only the name is read; any bytes after it in the payload are ignored.
    readBareName(payload, name,
                 "[Interpreter]: Encountered amf deserialization error in PushMessage while parsing propName in "
                 "kSharedObjectEvent_Success");
    setPropertyValue(sheet, PropSharedObjectEventName, name);
}

void readSendMessage(const BoundedBytes& payload, const std::shared_ptr<IPropertySheet>& sheet)
{
    const char* const error = "[Interpreter]: Encountered amf deserialization error in PushMessage while parsing "
                              "methodName in kSharedObjectEvent_SendMsg";
    std::string method;
    unsigned used = kAmfFailure;
    // A thrown Exception and a kAmfFailure result are folded into one failure that throws this
    // event's PayloadError.
    try {
        used = readAmfString(payload, method, true);
    } catch (const Exception&) {
        used = kAmfFailure;
    }
    if (used == kAmfFailure) {
        throw PayloadError{error};
    }
    auto values = std::make_shared<TSharedObjectValues>();
    (*values)[method] = used < payload.size() ? copyOf(payload.from(used)) : nullptr;
    setValues(sheet, std::move(values));
}

void readStatus(const BoundedBytes& payload, const std::shared_ptr<IPropertySheet>& sheet)
{
    std::string code;
    const uint32_t used = readBareName(payload, code,
                                       "[Interpreter]: Encountered amf deserialization error in PushMessage while "
                                       "parsing code in kSharedObjectEvent_Status");
    std::string level;
    // The level starts right after the code's bytes; anything after the level is ignored.
    readBareName(payload.from(used), level,
                 "[Interpreter]: Encountered amf deserialization error in PushMessage while parsing level in "
                 "kSharedObjectEvent_Status");
    setPropertyValue(sheet, PropSharedObjectEventName, code);
    setPropertyValue(sheet, PropSharedObjectEventLevel, level);
}

void readNamedValues(const BoundedBytes& payload, const std::shared_ptr<IPropertySheet>& sheet)
{
    auto values = std::make_shared<TSharedObjectValues>();
    uint32_t used = 0;
    // Repeats name-then-value pairs until the payload is used up. A repeated name keeps its later
    // value.
    while (used < payload.size()) {
        std::string name;
        used += readBareName(payload.from(used), name,
                             "[Interpreter]: Encountered amf deserialization error in PushMessage while parsing "
                             "propName in the default case");
        // A name that ends the payload is stored without a value, which ServerSharedObject treats
        // as a removal.
        if (used == payload.size()) {
            (*values)[name] = nullptr;
            break;
        }
        std::shared_ptr<IPropertyValue> ignored;
        Amf0Reader reader(nullptr);
        // The value is parsed only to learn its length; the parsed form is discarded and the raw
        // bytes are kept.
        const unsigned count = reader.readValue(payload.from(used), ignored);
        if (count == kAmfFailure) {
            throw PayloadError{"[Interpreter]: Encountered amf deserialization error in PushMessage while parsing "
                               "propValue in the default case"};
        }
        (*values)[name] = copyOf(payload.window(used, count));
        used += count;
    }
    setValues(sheet, std::move(values));
}

std::shared_ptr<IPropertySheet> readPayload(int type, const BoundedBytes& payload)
{
    auto sheet = createPropertySheet();
    switch (type) {
    case kSharedObjectEvent_Success:
        readSuccess(payload, sheet);
        break;
    case kSharedObjectEvent_SendMsg:
        readSendMessage(payload, sheet);
        break;
    case kSharedObjectEvent_Status:
        readStatus(payload, sheet);
        break;
    // Change, RequestChange, Remove, RequestRemove and any unknown type are all read as name-value
    // lists.
    default:
        readNamedValues(payload, sheet);
        break;
    }
    return sheet;
}

std::shared_ptr<ContainerCommand> readBody(const BoundedBytes& body)
{
    std::string name;
    const uint32_t nameBytes = readBareName(body, name, kNameError);
    // After the name come three 32-bit fields: version, flags and reserved.
    if (!body.has(nameBytes, 12)) {
        throw PayloadError{kHeaderError};
    }
    auto container = std::make_shared<ContainerCommand>(
        std::move(name), static_cast<int32_t>(body.u32(nameBytes)), static_cast<int32_t>(body.u32(nameBytes + 4)),
        static_cast<int32_t>(body.u32(nameBytes + 8)));
    // Held in 64 bits so that position + 5 + length cannot wrap around.
    uint64_t position = nameBytes + 12;
    while (position < body.size()) {
        // Each record starts with a 1-byte type and a 4-byte length, and both must fit in the
        // body.
        if (!body.has(position, 5)) {
            throw PayloadError{kRecordError};
        }
        const int type = body.u8(static_cast<uint32_t>(position));
        const uint32_t length = body.u32(static_cast<uint32_t>(position + 1));
        // The declared length must fit in what remains. Otherwise the whole message is dropped,
        // not only this record.
        if (!body.has(position + 5, length)) {
            throw PayloadError{kRecordError};
        }
        if (length == 0) {
            // An empty record adds its event with no property sheet.
            container->addEvent(type, nullptr);
        } else {
            container->addEvent(type, readPayload(type, body.window(position + 5, length)));
        }
        // Example: name "so" takes 4 bytes and the header ends at 16. A 7-byte record then spans
        // 16 to 27, and the next one starts at 28.
        position += 5ull + length;
    }
    return container;
}

} // namespace

std::shared_ptr<ContainerCommand> deserializeContainerCommand(const std::shared_ptr<IByteBuffer>& body,
                                                              unsigned messageType)
{
    try {
        BufferBytes bytes(body);
        BoundedBytes content = bytes.bytes();
        // The AMF3 variant must start with a zero byte, which is skipped. Anything else drops the
        // message without a log.
        if (messageType == Amf3SharedObject) {
            if (content.size() == 0 || content.u8(0) != 0) {
                return nullptr;
            }
            content = content.from(1);
        }
        return readBody(content);
    } catch (const PayloadError& error) {
        SDK_LOG(NsCommon::LogError, "%s", error.text);
        return nullptr;
    } catch (...) {
        // Allocation failures drop the message like a decoding error.
        SDK_LOG(NsCommon::LogError, "%s", kRecordError);
        return nullptr;
    }
}

} // namespace NsKelCalvane
