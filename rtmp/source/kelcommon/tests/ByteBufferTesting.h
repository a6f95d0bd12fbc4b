#pragma once
// Builds root buffers of a given chunk layout for the buffer tests.

#include "rtmp/ByteBuffer.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>

namespace NsTest {

inline char* mallocCopy(const std::string& bytes)
{
    char* block = static_cast<char*>(std::malloc(bytes.size() > 0 ? bytes.size() : 1));
    std::memcpy(block, bytes.data(), bytes.size());
    return block;
}

// A root buffer whose chunks hold the given pieces, in order.
inline std::shared_ptr<IByteBuffer> bufferOf(std::initializer_list<std::string> pieces)
{
    auto buffer = IByteBuffer::Create(0, nullptr);
    for (const auto& piece : pieces) {
        buffer->appendChunk(mallocCopy(piece), static_cast<unsigned>(piece.size()));
    }
    return buffer;
}

// The buffer's offset-based operations.
inline std::shared_ptr<IByteBufferInternal> internalOf(const std::shared_ptr<IByteBuffer>& buffer)
{
    return NsCommon::queryAs<IByteBufferInternal>(NsCommon::asRoot<IByteBuffer>(buffer), IID_IByteBufferInternal);
}

// All bytes of `buffer`, read through its public interface.
inline std::string contentOf(const std::shared_ptr<IByteBuffer>& buffer)
{
    std::string bytes(buffer->getSize(), '\0');
    buffer->read(bytes.data(), static_cast<unsigned>(bytes.size()));
    return bytes;
}

} // namespace NsTest
