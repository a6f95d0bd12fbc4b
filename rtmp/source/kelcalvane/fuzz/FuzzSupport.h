#pragma once
// Shared pieces of the codec fuzz targets: the input as a two-chunk buffer, and the check that
// whatever a reader produced can be written, and reads back to the same encoding.

#include "rtmp/Amf.h"
#include "rtmp/ByteBuffer.h"
#include "rtmp/Exception.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace NsFuzz {

// The input split into two chunks at a point taken from its first byte, so that readers meet
// chunk boundaries anywhere.
inline std::shared_ptr<IByteBuffer> bufferOf(const uint8_t* data, size_t size)
{
    auto buffer = IByteBuffer::Create(0, nullptr);
    const size_t split = size > 0 ? data[0] % (size + 1) : 0;
    for (const auto& [from, length] : {std::pair<size_t, size_t>{0, split}, {split, size - split}}) {
        if (length > 0) {
            char* block = static_cast<char*>(std::malloc(length));
            std::memcpy(block, data + from, length);
            buffer->appendChunk(block, static_cast<unsigned>(length));
        }
    }
    return buffer;
}

// Encoding an empty string when the writer refuses the value (too large, too deep, a key
// that is too long); aborts when measuring and writing disagree.
inline std::string encodingOf(const std::shared_ptr<IPropertyValue>& value)
{
    try {
        const unsigned size = NsKelCalvane::NsAmf::amfSerialize(value, nullptr);
        auto out = IByteBuffer::Create(size, nullptr);
        if (NsKelCalvane::NsAmf::amfSerialize(value, out) != size) {
            std::abort();
        }
        std::string bytes(size, '\0');
        out->read(bytes.data(), size);
        return bytes;
    } catch (const Exception& e) {
        if (e.getCode() != NsKelCalvane::NsAmf::kAmfUnencodable) {
            std::abort();
        }
        return {};
    }
}

inline std::shared_ptr<IPropertyValue> readBack(const std::string& bytes)
{
    auto in = IByteBuffer::Create(static_cast<unsigned>(bytes.size()), nullptr);
    in->write(bytes.data(), static_cast<unsigned>(bytes.size()));
    std::shared_ptr<IPropertyValue> value;
    if (NsKelCalvane::NsAmf::amfDeserialize(in, value) != bytes.size()) {
        std::abort();
    }
    return value;
}

// A value read from peer bytes writes back into bytes that read back completely. After one
// such round the encoding is stable (the first round may still turn an empty object into
// Null, as the object reader gives no vector for an object without members).
inline void checkRewrite(const std::shared_ptr<IPropertyValue>& value)
{
    const std::string first = encodingOf(value);
    if (first.empty()) {
        return;
    }
    const std::string second = encodingOf(readBack(first));
    if (second.empty() || encodingOf(readBack(second)) != second) {
        std::abort();
    }
}

} // namespace NsFuzz
