/*
 * Allocates with malloc and frees with free, throwing kOutOfMemory instead of returning null.
 * Blocks from New can therefore be released with std::free.
 */
#include "rtmp/Exception.h"

#include <cstdlib>

namespace NsCommon {

void throwOutOfMemory()
{
    throw kOutOfMemory;
}

} // namespace NsCommon

void* MemoryManager::New(uint64_t size)
{
    // Where size_t is 32 bits, a request of 2^32 bytes is rejected here instead of being truncated
    // to a tiny block.
    if (size > SIZE_MAX) {
        NsCommon::throwOutOfMemory();
    }
    void* block = std::malloc(static_cast<size_t>(size));
    if (block == nullptr) {
        // malloc(0) may also return null, and that case throws as well.
        NsCommon::throwOutOfMemory();
    }
    return block;
}

void MemoryManager::Delete(void* block)
{
    if (block != nullptr) {
        std::free(block);
    }
}
