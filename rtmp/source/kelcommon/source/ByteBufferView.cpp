/*
 * Presents a window (offset, length) on a root ByteBuffer through the same IByteBuffer interface.
 * The constructor settles the window once: it resolves kWholeBuffer to "the rest of the parent",
 * and it folds a view of a view into a direct view on the root by adding the offsets, so views
 * never nest. Byte access and the offset-based writeAt/copyAt/readAt turn a view offset into a
 * root offset and forward to the root's IByteBufferInternal. Chunk access walks the root's chunks
 * to find the one holding the view's first byte and trims its front. Operations that would resize
 * the root (appendChunk, append, consume), and equals, only raise an assertion.
 */
#include "ByteBufferImpl.h"

#include "rtmp/Exception.h"
#include "rtmp/Logger.h"

#include <cstdint>
#include <cstdlib>

namespace {

// A root offset computed in 64 bits; beyond 32 bits nothing can be there.
unsigned rootOffsetOf(unsigned viewOffset, unsigned offset)
{
    // Summed in 64 bits so a wrap cannot land on a small valid offset: 0xFFFFFFF0 + 0x20 is
    // 0x100000010, which is over UINT32_MAX and throws.
    const uint64_t sum = static_cast<uint64_t>(viewOffset) + offset;
    if (sum > UINT32_MAX) {
        throw Exception(NsCommon::kErrorOutOfRange);
    }
    return static_cast<unsigned>(sum);
}

} // namespace

ByteBufferView::ByteBufferView(const std::shared_ptr<IByteBuffer>& parent, unsigned offset, unsigned length)
    : m_root(parent), m_offset(offset), m_length(length)
{
    // The length is taken from the parent's size, which for a parent view is its own window
    // length: for a parent of size 100 and offset 30, the view covers 70 bytes.
    if (length == kWholeBuffer) {
        const unsigned parentSize = parent->getSize();
        if (offset > parentSize) {
            // Nothing lies after the offset: an empty window, never a wrapped-around length.
            SDK_ASSERT_FAILED();
            m_length = 0;
        } else {
            m_length = parentSize - offset;
        }
    }
    // The offset becomes relative to the root and the parent's root is adopted. For example,
    // offset 5 inside a parent view at root offset 10 gives root offset 15.
    if (!parent->isRoot()) {
        auto parentView = std::dynamic_pointer_cast<ByteBufferView>(parent);
        if (!parentView) {
            SDK_ASSERT_FAILED();
            m_length = 0;
        } else {
            const uint64_t rooted = static_cast<uint64_t>(parentView->m_offset) + offset;
            if (rooted > UINT32_MAX) {
                SDK_ASSERT_FAILED();
                // On overflow the view is left at the far end with no bytes, so the assertion
                // below does not also trip on a wrapped sum.
                m_offset = UINT32_MAX;
                m_length = 0;
            } else {
                m_offset = static_cast<unsigned>(rooted);
            }
            m_root = parentView->m_root;
        }
    }
    // This only asserts; the view is still built with the window as computed.
    if (static_cast<uint64_t>(m_root->getSize()) < static_cast<uint64_t>(m_offset) + m_length) {
        SDK_ASSERT_FAILED();
    }
}

void ByteBufferView::queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id)
{
    NsCommon::answerQuery<NsCommon::Offer<IByteBuffer, IID_IByteBuffer>,
                          NsCommon::Offer<IByteBufferInternal, IID_IByteBufferInternal>>(result, id, this);
}

const char* ByteBufferView::at(unsigned offset) const
{
    // This only asserts; the root's at() still receives the translated offset.
    if (offset >= m_length) {
        SDK_ASSERT_FAILED();
    }
    return m_root->at(rootOffsetOf(m_offset, offset));
}

char* ByteBufferView::at(unsigned offset)
{
    // Shares the const lookup; the cast only removes the const it added.
    return const_cast<char*>(static_cast<const ByteBufferView*>(this)->at(offset));
}

// Subtracts root chunk lengths until the offset falls inside one. For chunks of 10 and 20 bytes
// and m_offset 15, this gives index 1 and skip 5. It returns false when the offset is at or past
// the root's total size, which includes an empty view placed exactly at the end.
bool ByteBufferView::firstChunk(unsigned& index, unsigned& skip)
{
    const unsigned count = m_root->getChunkCount();
    unsigned remaining = m_offset;
    for (unsigned i = 0; i < count; ++i) {
        char* data = nullptr;
        unsigned length = 0;
        m_root->getChunk(i, data, length);
        if (remaining < length) {
            index = i;
            skip = remaining;
            return true;
        }
        remaining -= length;
    }
    return false;
}

unsigned ByteBufferView::getChunkCount()
{
    unsigned index = 0;
    unsigned skip = 0;
    if (!firstChunk(index, skip)) {
        SDK_ASSERT_FAILED();
        return 0;
    }
    // Counts from the first chunk of the view to the root's last chunk.
    return m_root->getChunkCount() - index;
}

unsigned ByteBufferView::getChunk(unsigned index, char*& data, unsigned& length)
{
    unsigned first = 0;
    unsigned skip = 0;
    if (!firstChunk(first, skip)) {
        SDK_ASSERT_FAILED();
        throw Exception(NsCommon::kErrorOutOfRange);
    }
    // The index is relative to the view's first chunk. A sum that would not fit in 32 bits throws
    // instead of wrapping to a low chunk.
    const uint64_t rootIndex = static_cast<uint64_t>(first) + index;
    if (rootIndex > UINT32_MAX) {
        SDK_ASSERT_FAILED();
        throw Exception(NsCommon::kErrorOutOfRange);
    }
    char* chunkData = nullptr;
    unsigned chunkLength = 0;
    m_root->getChunk(static_cast<unsigned>(rootIndex), chunkData, chunkLength);
    // Only the first chunk starts before the view, so only it is trimmed by the skip.
    if (index == 0) {
        chunkData += skip;
        chunkLength -= skip;
    }
    data = chunkData;
    length = chunkLength;
    return length;
}

void ByteBufferView::appendChunk(char*, unsigned)
{
    SDK_ASSERT_FAILED();
}

void ByteBufferView::append(std::shared_ptr<IByteBuffer>)
{
    SDK_ASSERT_FAILED();
}

void ByteBufferView::consume(unsigned)
{
    SDK_ASSERT_FAILED();
}

void ByteBufferView::fill(char value, unsigned count)
{
    // Writes one byte at a time through at(), so each byte goes through the same offset
    // translation as a single access.
    for (unsigned i = 0; i < count; ++i) {
        *at(i) = value;
    }
}

char* ByteBufferView::detach()
{
    // At least one byte is allocated, so a zero-length view still gets a real block: malloc(0) may
    // return null, which New treats as out of memory. The caller owns the returned block.
    char* block = static_cast<char*>(MemoryManager::New(m_length > 0 ? m_length : 1));
    try {
        read(block, m_length);
    } catch (...) {
        // New allocates with malloc, so free releases the block if the copy throws.
        std::free(block);
        throw;
    }
    return block;
}

void ByteBufferView::write(const char* data, unsigned length)
{
    // A write longer than the window asserts and writes nothing, not even the bytes that would
    // fit.
    if (m_length < length) {
        SDK_ASSERT_FAILED();
        return;
    }
    writeAt(0, data, length);
}

void ByteBufferView::copy(std::shared_ptr<IByteBuffer> source, unsigned length)
{
    const bool viewTooShort = m_length < length;
    if (viewTooShort) {
        SDK_ASSERT_FAILED();
    }
    const bool sourceTooShort = !source || source->getSize() < length;
    if (sourceTooShort) {
        SDK_ASSERT_FAILED();
    }
    // Both checks run first so each failure raises its own assertion; the copy happens only when
    // both pass.
    if (!viewTooShort && !sourceTooShort) {
        copyAt(0, std::move(source), length);
    }
}

bool ByteBufferView::equals(std::shared_ptr<IByteBuffer>)
{
    SDK_ASSERT_FAILED();
    return false;
}

void ByteBufferView::read(char* destination, unsigned length)
{
    readAt(0, destination, length);
}

std::shared_ptr<IByteBuffer> ByteBufferView::view(unsigned offset, unsigned length)
{
    // The constructor sees that this is not a root and re-roots the new view on m_root with the
    // offsets added.
    std::shared_ptr<IByteBuffer> self = shared_from_this();
    return std::make_shared<ByteBufferView>(self, offset, length);
}

std::shared_ptr<IByteBufferInternal> ByteBufferView::rootInternal()
{
    // A null result asserts; the callers below then skip the operation silently.
    auto internal = NsCommon::queryAs<IByteBufferInternal>(NsCommon::asRoot<IByteBuffer>(m_root), IID_IByteBufferInternal);
    if (!internal) {
        SDK_ASSERT_FAILED();
    }
    return internal;
}

void ByteBufferView::writeAt(unsigned offset, const char* data, unsigned length)
{
    if (auto internal = rootInternal()) {
        internal->writeAt(rootOffsetOf(m_offset, offset), data, length);
    }
}

void ByteBufferView::copyAt(unsigned offset, std::shared_ptr<IByteBuffer> source, unsigned length)
{
    if (auto internal = rootInternal()) {
        internal->copyAt(rootOffsetOf(m_offset, offset), std::move(source), length);
    }
}

void ByteBufferView::readAt(unsigned offset, char* destination, unsigned length)
{
    if (auto internal = rootInternal()) {
        internal->readAt(rootOffsetOf(m_offset, offset), destination, length);
    }
}
