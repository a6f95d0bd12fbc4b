/*
 * A byte buffer made of a list of separately allocated chunks. Each chunk owns a malloc'd block
 * plus a read offset marking bytes already consumed. Only the unread tail of each chunk counts
 * toward the size and toward the offsets given to at, readAt, writeAt and copyAt. locate and
 * walkRange map such a logical offset across chunk boundaries. consume trims from the front,
 * append moves another buffer's chunks in without copying, and detach hands the bytes out as one
 * block and leaves the chunks empty. Out-of-range access throws Exception with kErrorOutOfRange.
 */
#include "ByteBufferImpl.h"

#include "rtmp/Exception.h"
#include "rtmp/Logger.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>

ByteBuffer::ContigousBuffer::~ContigousBuffer()
{
    // A moved-from or detached chunk holds null and frees nothing.
    if (data != nullptr) {
        std::free(data);
    }
}

// The source is left empty, so each block keeps exactly one owner and is freed once.
ByteBuffer::ContigousBuffer::ContigousBuffer(ContigousBuffer&& other) noexcept
    : data(std::exchange(other.data, nullptr)), size(std::exchange(other.size, 0u)),
      readOffset(std::exchange(other.readOffset, 0u))
{
}

ByteBuffer::ContigousBuffer& ByteBuffer::ContigousBuffer::operator=(ContigousBuffer&& other) noexcept
{
    // The self-move check keeps the block from being freed just before it would be taken over.
    if (this != &other) {
        std::free(data);
        data = std::exchange(other.data, nullptr);
        size = std::exchange(other.size, 0u);
        readOffset = std::exchange(other.readOffset, 0u);
    }
    return *this;
}

std::shared_ptr<IByteBuffer> IByteBuffer::Create(unsigned size, char* data)
{
    if (size == 0) {
        // A buffer without bytes; the block handed in is taken over (and freed) all the same.
        std::free(data);
        return std::make_shared<ByteBuffer>();
    }
    // When no block is handed in, a fresh one of the requested size is allocated.
    if (data == nullptr) {
        data = static_cast<char*>(MemoryManager::New(size));
    }
    std::shared_ptr<ByteBuffer> buffer;
    // If creating the buffer object throws, the block is freed before rethrowing so it cannot
    // leak. On success it becomes the buffer's only chunk.
    try {
        buffer = std::make_shared<ByteBuffer>();
    } catch (...) {
        std::free(data);
        throw;
    }
    buffer->appendChunk(data, size);
    return buffer;
}

void ByteBuffer::queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id)
{
    NsCommon::answerQuery<NsCommon::Offer<IByteBuffer, IID_IByteBuffer>,
                          NsCommon::Offer<IByteBufferInternal, IID_IByteBufferInternal>>(result, id, this);
}

// Sums only unread bytes; a 10-byte chunk after consume(3) counts as 7.
unsigned ByteBuffer::getSize()
{
    unsigned total = 0;
    for (const auto& chunk : m_chunks) {
        total += chunk.unread();
    }
    return total;
}

// Maps a logical offset to a chunk index and a position within that chunk's unread part. For
// chunks with 4 and 6 unread bytes, offset 5 gives chunk 1, position 1. Empty chunks are skipped,
// and an offset at or past the total returns false.
bool ByteBuffer::locate(unsigned offset, size_t& chunk, unsigned& within) const
{
    for (size_t i = 0; i < m_chunks.size(); ++i) {
        const unsigned unread = m_chunks[i].unread();
        if (offset < unread) {
            chunk = i;
            within = offset;
            return true;
        }
        offset -= unread;
    }
    return false;
}

const char* ByteBuffer::at(unsigned offset) const
{
    size_t chunk = 0;
    unsigned within = 0;
    if (!locate(offset, chunk, within)) {
        throw Exception(NsCommon::kErrorOutOfRange);
    }
    return m_chunks[chunk].begin() + within;
}

// Shares the const version's lookup and throw.
char* ByteBuffer::at(unsigned offset)
{
    return const_cast<char*>(static_cast<const ByteBuffer*>(this)->at(offset));
}

unsigned ByteBuffer::getChunkCount()
{
    return static_cast<unsigned>(m_chunks.size());
}

// Returns only the chunk's unread part; the index counts every chunk, including empty ones.
unsigned ByteBuffer::getChunk(unsigned index, char*& data, unsigned& length)
{
    if (index >= m_chunks.size()) {
        SDK_ASSERT_FAILED();
        throw Exception(NsCommon::kErrorOutOfRange);
    }
    data = m_chunks[index].begin();
    length = m_chunks[index].unread();
    return length;
}

// The block is taken over, not copied. A zero-length chunk is allowed and adds nothing to the
// size.
void ByteBuffer::appendChunk(char* data, unsigned length)
{
    m_chunks.emplace_back(data, length);
}

void ByteBuffer::append(std::shared_ptr<IByteBuffer> other)
{
    auto source = std::dynamic_pointer_cast<ByteBuffer>(other);
    if (!source || source.get() == this) {
        // Only another root buffer's chunks can move; a view or this very buffer would
        // corrupt the list. Refused without touching either buffer.
        SDK_ASSERT_FAILED();
        return;
    }
    // Moving leaves null blocks behind in the source, so clearing its list frees nothing twice.
    m_chunks.insert(m_chunks.end(), std::make_move_iterator(source->m_chunks.begin()),
                    std::make_move_iterator(source->m_chunks.end()));
    source->m_chunks.clear();
}

// Drops every leading chunk that count fully covers, then advances the next chunk's read offset.
// For chunks with 4 and 6 unread bytes, consume(5) drops the first and skips 1 byte of the second,
// leaving 5. If count exceeds the size, all chunks go and the remainder is ignored.
void ByteBuffer::consume(unsigned count)
{
    size_t dropped = 0;
    while (dropped < m_chunks.size() && count >= m_chunks[dropped].unread()) {
        count -= m_chunks[dropped].unread();
        ++dropped;
    }
    m_chunks.erase(m_chunks.begin(), m_chunks.begin() + static_cast<std::ptrdiff_t>(dropped));
    if (!m_chunks.empty()) {
        m_chunks.front().readOffset += count;
    }
}

// Overwrites the first count bytes across chunks. If the buffer is shorter, the bytes it has are
// filled and then the call throws.
void ByteBuffer::fill(char value, unsigned count)
{
    for (const auto& chunk : m_chunks) {
        if (count == 0) {
            return;
        }
        const unsigned piece = std::min(count, chunk.unread());
        std::memset(chunk.begin(), value, piece);
        count -= piece;
    }
    if (count > 0) {
        throw Exception(NsCommon::kErrorOutOfRange);
    }
}

char* ByteBuffer::detach()
{
    if (m_chunks.empty()) {
        return nullptr;
    }
    char* result = nullptr;
    // A single chunk with nothing consumed hands out its own block with no copy.
    if (m_chunks.size() == 1 && m_chunks.front().readOffset == 0) {
        result = m_chunks.front().data;
    } else {
        const unsigned total = getSize();
        // At least 1 byte is requested, so the allocator is never asked for zero bytes when every
        // chunk is empty.
        result = static_cast<char*>(MemoryManager::New(total > 0 ? total : 1));
        unsigned offset = 0;
        for (const auto& chunk : m_chunks) {
            std::memcpy(result + offset, chunk.begin(), chunk.unread());
            offset += chunk.unread();
            std::free(chunk.data);
        }
    }
    // Every chunk is zeroed, so no destructor frees the handed-out memory and getSize becomes 0.
    // The caller owns the returned block.
    for (auto& chunk : m_chunks) {
        chunk.data = nullptr;
        chunk.size = 0;
        chunk.readOffset = 0;
    }
    return result;
}

// Calls copyPiece(chunk pointer, bytes already done, piece length) for each contiguous run of the
// range [offset, offset + length).
template <class CopyPiece>
void ByteBuffer::walkRange(unsigned offset, unsigned length, CopyPiece&& copyPiece)
{
    // This only asserts on length. The throw at the end is what stops any range running past the
    // end, including one that starts late.
    if (getSize() < length) {
        SDK_ASSERT_FAILED();
    }
    if (length == 0) {
        return;
    }
    unsigned done = 0;
    for (const auto& chunk : m_chunks) {
        const unsigned unread = chunk.unread();
        if (offset >= unread) {
            offset -= unread;
            continue;
        }
        // For chunks with 4 and 6 unread bytes, offset 3 and length 4 give a piece of 1 at done 0,
        // then a piece of 3 at done 1.
        const unsigned piece = std::min(unread - offset, length - done);
        copyPiece(chunk.begin() + offset, done, piece);
        done += piece;
        offset = 0;
        if (done == length) {
            return;
        }
    }
    throw Exception(NsCommon::kErrorOutOfRange);
}

void ByteBuffer::readAt(unsigned offset, char* destination, unsigned length)
{
    // memmove tolerates the caller's memory overlapping the chunk.
    walkRange(offset, length, [destination](char* bytes, unsigned done, unsigned piece) {
        std::memmove(destination + done, bytes, piece);
    });
}

void ByteBuffer::writeAt(unsigned offset, const char* data, unsigned length)
{
    walkRange(offset, length, [data](char* bytes, unsigned done, unsigned piece) {
        std::memmove(bytes, data + done, piece);
    });
}

void ByteBuffer::copyAt(unsigned offset, std::shared_ptr<IByteBuffer> source, unsigned length)
{
    // Unlike readAt and writeAt, a range too short here is asserted and the call returns without
    // copying or throwing.
    const bool thisTooShort = getSize() < length;
    if (thisTooShort) {
        SDK_ASSERT_FAILED();
    }
    const bool sourceTooShort = !source || source->getSize() < length;
    if (sourceTooShort) {
        SDK_ASSERT_FAILED();
    }
    if (thisTooShort || sourceTooShort || length == 0) {
        return;
    }
    // Walk the source's chunks alongside; a view's chunks are not cut at its end, but no more
    // than `length` bytes are taken from them.
    unsigned sourceChunk = 0;
    char* sourceData = nullptr;
    unsigned sourceLeft = 0;
    // The source is read from its own first byte; offset applies only to this buffer. The inner
    // loop skips empty source chunks, and getChunk throws if the source's chunks run out.
    walkRange(offset, length, [&](char* bytes, unsigned, unsigned piece) {
        while (piece > 0) {
            while (sourceLeft == 0) {
                source->getChunk(sourceChunk++, sourceData, sourceLeft);
            }
            const unsigned step = std::min(piece, sourceLeft);
            std::memmove(bytes, sourceData, step);
            bytes += step;
            sourceData += step;
            sourceLeft -= step;
            piece -= step;
        }
    });
}

// write, copy and read all work from the first unread byte.
void ByteBuffer::write(const char* data, unsigned length)
{
    writeAt(0, data, length);
}

void ByteBuffer::copy(std::shared_ptr<IByteBuffer> source, unsigned length)
{
    copyAt(0, std::move(source), length);
}

void ByteBuffer::read(char* destination, unsigned length)
{
    readAt(0, destination, length);
}

// Compares content only, not chunk layout: chunks "ab" and "c" equal a single chunk "abc".
bool ByteBuffer::equals(std::shared_ptr<IByteBuffer> other)
{
    if (!other) {
        return false;
    }
    const unsigned size = getSize();
    if (other->getSize() != size) {
        return false;
    }
    // The sizes already match, so the other buffer's chunks supply enough bytes for every byte
    // compared here.
    unsigned otherChunk = 0;
    char* otherData = nullptr;
    unsigned otherLeft = 0;
    for (const auto& chunk : m_chunks) {
        const char* mine = chunk.begin();
        unsigned left = chunk.unread();
        while (left > 0) {
            while (otherLeft == 0) {
                other->getChunk(otherChunk++, otherData, otherLeft);
            }
            const unsigned step = std::min(left, otherLeft);
            if (std::memcmp(mine, otherData, step) != 0) {
                return false;
            }
            mine += step;
            left -= step;
            otherData += step;
            otherLeft -= step;
        }
    }
    return true;
}

std::shared_ptr<IByteBuffer> ByteBuffer::view(unsigned offset, unsigned length)
{
    // Requires this buffer to be owned by a shared_ptr, as Create ensures; otherwise
    // shared_from_this throws std::bad_weak_ptr.
    std::shared_ptr<IByteBuffer> self = shared_from_this();
    return std::make_shared<ByteBufferView>(self, offset, length);
}
