/*
 * Copies chunks into one block and hands the block to the writer on flush, or when the next chunk
 * would not fit. A chunk larger than the whole block is written directly.
 */
#include "CoalescingBatch.h"

#include "rtmp/Exception.h"

#include <cstring>

CoalescingBatch::CoalescingBatch(unsigned size, Writer writer) : m_writer(std::move(writer))
{
    setLimit(size);
}

bool CoalescingBatch::add(const std::shared_ptr<IByteBuffer>& buffer)
{
    return forEachChunk(buffer, [this](const char* data, unsigned length) {
        // Frees room first; e.g. with size 4096 and 4000 filled, a 200-byte chunk writes the 4000
        // bytes before it is copied.
        if (length > m_uSize - m_uFilled && m_uFilled > 0 && !writeBlock()) {
            return false;
        }
        // The block was emptied just above, so a direct write keeps the byte order.
        if (length > m_uSize) {
            return m_writer(data, length);
        }
        std::memcpy(m_pBlock.get() + m_uFilled, data, length);
        m_uFilled += length;
        return true;
    });
}

bool CoalescingBatch::flush()
{
    return m_uFilled == 0 || writeBlock();
}

void CoalescingBatch::reset()
{
    if (m_uSize > 0) {
        std::memset(m_pBlock.get(), 0, m_uSize);
    }
    m_uFilled = 0;
}

void CoalescingBatch::setLimit(unsigned limit)
{
    // At least one byte is allocated for a zero limit; with size 0, every non-empty chunk goes
    // straight to the writer.
    m_pBlock.reset(static_cast<char*>(MemoryManager::New(limit > 0 ? limit : 1)));
    m_uSize = limit;
    m_uFilled = 0;
}

bool CoalescingBatch::writeBlock()
{
    const bool written = m_writer(m_pBlock.get(), m_uFilled);
    // Plain text does not linger in the block after it has been handed on.
    reset();
    return written;
}
