/*
 * Encodes a list of user arguments as back-to-back AMF0 values in one buffer, and decodes such a
 * buffer back into a list.
 */
#include "Amf0Reader.h"
#include "AmfSink.h"
#include "BoundedBytes.h"

#include "rtmp/Amf.h"
#include "rtmp/UserArguments.h"

namespace NsKelCalvane::NsAmf {

std::shared_ptr<IByteBuffer> getSerializedUserArguments(const std::shared_ptr<TUserArguments>& values)
{
    // Sizing pass: amfSerialize with no buffer returns the encoded size. Summing in 64 bits lets
    // the limit check catch a total over kMaxAmfEncodedSize before the buffer is made.
    uint64_t total = 0;
    for (const auto& value : *values) {
        total += amfSerialize(value, nullptr);
        if (total > kMaxAmfEncodedSize) {
            refuseEncoding("the arguments are larger than the largest message");
        }
    }
    auto buffer = IByteBuffer::Create(static_cast<unsigned>(total), nullptr);
    unsigned offset = 0;
    for (const auto& value : *values) {
        // Each value is written into a view that starts where the previous value ended.
        offset += amfSerialize(value, offset == 0 ? buffer : buffer->view(offset, kWholeBuffer));
    }
    return buffer;
}

std::shared_ptr<TUserArguments> getDeserializedUserArguments(const std::shared_ptr<IByteBuffer>& buffer)
{
    if (!buffer || buffer->getSize() == 0) {
        return nullptr;
    }
    try {
        BufferBytes bytes(buffer);
        Amf0Reader reader(nullptr);
        auto values = std::make_shared<TUserArguments>();
        uint32_t position = 0;
        while (position < bytes.bytes().size()) {
            std::shared_ptr<IPropertyValue> value;
            const unsigned count = reader.readValue(bytes.bytes().from(position), value);
            // Reading stops at the first failure, or at a Null or Undefined value since those read
            // as empty, so any values after it are dropped and the ones before it are kept.
            if (count == kAmfFailure || !value) {
                break;
            }
            values->push_back(std::move(value));
            position += count;
        }
        return values;
    } catch (...) {
        return nullptr;
    }
}

} // namespace NsKelCalvane::NsAmf
