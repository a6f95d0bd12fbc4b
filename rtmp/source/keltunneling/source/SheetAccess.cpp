/*
 * Builds standalone IByteBuffer objects from a string or from a slice of another buffer, and reads
 * a bounded slice back as text. Empty input gives a zero-size buffer with no block instead of an
 * allocation.
 */
#include "SheetAccess.h"

#include "rtmp/Exception.h"

#include <algorithm>
#include <cstring>

namespace NsKelTunneling {

std::shared_ptr<IByteBuffer> bufferOfText(const std::string& text)
{
    if (text.empty()) {
        return IByteBuffer::Create(0, nullptr);
    }
    // The block comes from MemoryManager and is handed to the new buffer, which takes it over.
    auto* block = static_cast<char*>(MemoryManager::New(text.size()));
    std::memcpy(block, text.data(), text.size());
    return IByteBuffer::Create(static_cast<unsigned>(text.size()), block);
}

std::shared_ptr<IByteBuffer> copyOf(const std::shared_ptr<IByteBuffer>& source, unsigned offset, unsigned length)
{
    if (length == 0) {
        return IByteBuffer::Create(0, nullptr);
    }
    // Detaching a view always yields a fresh block, which the new buffer takes over.
    return IByteBuffer::Create(length, source->view(offset, length)->detach());
}

std::string peekText(const std::shared_ptr<IByteBuffer>& source, unsigned offset, unsigned limit)
{
    const unsigned size = source->getSize();
    // An offset at or past the end yields an empty string, not an error.
    if (offset >= size) {
        return std::string();
    }
    // Clamps to the bytes that remain: with size 10, offset 4 and limit 100, six bytes are read.
    std::string text(std::min(limit, size - offset), '\0');
    source->view(offset, static_cast<unsigned>(text.size()))->read(text.data(), static_cast<unsigned>(text.size()));
    return text;
}

} // namespace NsKelTunneling
