#include "IncomingPayload.h"

#include "rtmp/Exception.h"

#include <algorithm>
#include <cstdlib>

namespace {
// Messages up to this size get their whole length at once; larger ones grow by doubling.
constexpr uint32_t kWholeAllocationLimit = 64 * 1024;
} // namespace

uint32_t IncomingPayload::grownCapacity(uint32_t needed, uint32_t length) const
{
    if (needed <= m_capacity) {
        return m_capacity;
    }
    if (length <= kWholeAllocationLimit) {
        return length;
    }
    const uint64_t doubled = std::max<uint64_t>(2ull * m_capacity, kWholeAllocationLimit);
    return static_cast<uint32_t>(std::min<uint64_t>(length, std::max<uint64_t>(needed, doubled)));
}

void IncomingPayload::reserve(uint32_t capacity)
{
    if (capacity <= m_capacity) {
        return;
    }
    void* grown = std::realloc(m_block, capacity);
    if (grown == nullptr) {
        NsCommon::throwOutOfMemory();
    }
    m_block = static_cast<char*>(grown);
    m_capacity = capacity;
}

std::shared_ptr<IByteBuffer> IncomingPayload::takeBuffer(uint32_t length)
{
    char* block = m_block;
    m_block = nullptr;
    m_capacity = 0;
    // Create takes the block over, also when it fails.
    return IByteBuffer::Create(length, block);
}

void IncomingPayload::release()
{
    std::free(m_block);
    m_block = nullptr;
    m_capacity = 0;
}
