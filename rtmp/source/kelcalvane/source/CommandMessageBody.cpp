/*
 * Encodes and decodes the body of a command message: an AMF0 name string, a numeric transaction
 * id, an optional command object, and argument bytes kept unparsed. Each read returns the number
 * of bytes it used, so the next read starts at that offset. Every decoding failure or throw
 * becomes kAmfFailure or a null result, never an exception to the caller. serializeCommandFormat
 * first measures each part with a null target, then writes the parts in the same order into one
 * buffer of exactly that size.
 */
#include "Amf0Reader.h"
#include "AmfSink.h"
#include "BoundedBytes.h"

#include "rtmp/Amf.h"
#include "rtmp/CommandMessageBody.h"
#include "rtmp/Logger.h"

namespace NsKelCalvane {

using namespace NsAmf;

namespace {

// Reads the name, then the id right after it, and returns the bytes used by both. If the name
// takes 10 bytes and the id 9, the id is read from offset 10 and 19 is returned. A failed or
// throwing read logs and returns kAmfFailure.
unsigned readHeader(const BoundedBytes& body, std::string& name, double& transactionId)
{
    unsigned nameBytes = kAmfFailure;
    try {
        nameBytes = readAmfString(body, name, true);
    } catch (...) {
        nameBytes = kAmfFailure;
    }
    if (nameBytes == kAmfFailure) {
        SDK_LOG(NsCommon::LogError, "[Interpreter]: Encountered amf deserialization error in PushMessage");
        return kAmfFailure;
    }
    unsigned idBytes = kAmfFailure;
    try {
        idBytes = readAmfNumber(body.from(nameBytes), transactionId, true);
    } catch (...) {
        idBytes = kAmfFailure;
    }
    if (idBytes == kAmfFailure) {
        SDK_LOG(NsCommon::LogError, "[Interpreter]: Encountered error in amf deserialization in PushMessage");
        return kAmfFailure;
    }
    return nameBytes + idBytes;
}

// transactionId is changed only after a successful read. On failure it keeps whatever value the
// caller passed in.
unsigned readHeader(const BoundedBytes& body, std::string& name, int32_t& transactionId)
{
    double number = 0;
    const unsigned used = readHeader(body, name, number);
    if (used != kAmfFailure) {
        transactionId = NsCommon::NsNumeric::wireDoubleToInt32(number);
    }
    return used;
}

// The BufferBytes wrapper is built inside the try, so a throw while wrapping the buffer also
// yields kAmfFailure.
template <class TransactionId>
unsigned readHeaderOf(const std::shared_ptr<IByteBuffer>& body, std::string& name, TransactionId& transactionId)
{
    try {
        BufferBytes bytes(body);
        return readHeader(bytes.bytes(), name, transactionId);
    } catch (...) {
        return kAmfFailure;
    }
}

} // namespace

std::shared_ptr<IByteBuffer> serializeCommandFormat(const CommandFormat& command)
{
    const unsigned argumentBytes = command.m_arguments ? command.m_arguments->getSize() : 0;
    // The sum is taken in 64 bits, so adding the parts cannot wrap before it is compared with
    // kMaxAmfEncodedSize.
    const uint64_t total = uint64_t{amfSerialize(command.m_name, nullptr, true)} +
                           amfSerialize(0.0, nullptr, true) + amfSerialize(command.m_commandObject, nullptr) +
                           argumentBytes;
    // Oversized commands go to refuseEncoding before any buffer is allocated.
    if (total > kMaxAmfEncodedSize) {
        refuseEncoding("the command is larger than the largest message");
    }
    auto body = IByteBuffer::Create(static_cast<unsigned>(total), nullptr);
    // Each later part is written into a view that starts at the running offset, so the parts sit
    // back to back in the same order they were measured.
    unsigned offset = amfSerialize(command.m_name, body, true);
    // The integer transaction id goes on the wire as a double.
    offset += amfSerialize(static_cast<double>(command.m_transactionId), body->view(offset, kWholeBuffer), true);
    offset += amfSerialize(command.m_commandObject, body->view(offset, kWholeBuffer));
    // Arguments are already serialised, so they are copied byte for byte after the command object.
    if (argumentBytes > 0) {
        body->view(offset, argumentBytes)->copy(command.m_arguments, argumentBytes);
    }
    return body;
}

unsigned readCommandHeader(const std::shared_ptr<IByteBuffer>& body, std::string& name, int32_t& transactionId)
{
    return readHeaderOf(body, name, transactionId);
}

// This double overload lets a caller check the raw id before converting it. pushCommand uses it to
// reject ids that are not whole numbers.
unsigned readCommandHeader(const std::shared_ptr<IByteBuffer>& body, std::string& name, double& transactionId)
{
    return readHeaderOf(body, name, transactionId);
}

// Returns null on any decoding or allocation failure. Otherwise the result holds the name, the id
// converted to int32, the command object (or null), and the remaining bytes as arguments.
std::shared_ptr<CommandFormat> deserializeCommandFormat(const std::shared_ptr<IByteBuffer>& body)
{
    try {
        BufferBytes bytes(body);
        std::string name;
        int32_t transactionId = 0;
        const unsigned headerBytes = readHeader(bytes.bytes(), name, transactionId);
        if (headerBytes == kAmfFailure) {
            return nullptr;
        }
        uint32_t position = headerBytes;
        TAmfObjectPtr commandObject;
        // A body that ends right after the id has no command object, and commandObject stays null.
        if (position < bytes.bytes().size()) {
            Amf0Reader reader(nullptr);
            unsigned objectBytes = kAmfFailure;
            try {
                objectBytes = reader.readObject(bytes.bytes().from(position), commandObject, true);
            } catch (const Exception&) {
                objectBytes = kAmfFailure;
            }
            if (objectBytes == kAmfFailure) {
                SDK_LOG(NsCommon::LogError, "[Interpreter]: Amf deserialization error encountered in PushMessage");
                return nullptr;
            }
            position += objectBytes;
        }
        std::shared_ptr<IByteBuffer> arguments;
        const uint32_t remaining = bytes.bytes().size() - position;
        // Whatever follows the object is copied unparsed into a new buffer. With nothing left,
        // arguments stays null.
        if (remaining > 0) {
            arguments = IByteBuffer::Create(remaining, nullptr);
            arguments->write(reinterpret_cast<const char*>(bytes.bytes().data() + position), remaining);
        }
        return std::make_shared<CommandFormat>(std::move(name), transactionId, std::move(commandObject),
                                               std::move(arguments));
    } catch (...) {
        // Allocation failures drop the message like a decoding error.
        return nullptr;
    }
}

} // namespace NsKelCalvane
