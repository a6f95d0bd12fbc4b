/*
 * Builds one contiguous view of a buffer's unread bytes. The view points into the first chunk when
 * that chunk holds them all. Otherwise the bytes are read once into m_copy, which lives as long as
 * the view. A null or empty buffer leaves the view empty.
 */
#include "BoundedBytes.h"

namespace NsKelCalvane {

BufferBytes::BufferBytes(const std::shared_ptr<IByteBuffer>& buffer) : m_buffer(buffer)
{
    const unsigned size = buffer ? buffer->getSize() : 0;
    if (size == 0) {
        return;
    }
    char* first = nullptr;
    unsigned firstLength = 0;
    if (buffer->getChunkCount() > 0 && buffer->getChunk(0, first, firstLength) >= size) {
        m_bytes = BoundedBytes(reinterpret_cast<const unsigned char*>(first), size);
        return;
    }
    m_copy.resize(size);
    // Bytes spread over several chunks are gathered into the owned copy.
    buffer->read(reinterpret_cast<char*>(m_copy.data()), size);
    m_bytes = BoundedBytes(m_copy.data(), size);
}

} // namespace NsKelCalvane
