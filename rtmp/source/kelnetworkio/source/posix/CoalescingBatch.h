#pragma once
// A batch that copies the fetched chunks into one block of the output size and writes the
// block in one call, so that many small chunks travel in one TLS record. A chunk larger than
// the block is written from its own storage.

#include "OutputBatch.h"

#include <cstdlib>
#include <functional>
#include <memory>

class CoalescingBatch final : public IOutputBatch {
public:
    // Writes the bytes completely; false on failure.
    using Writer = std::function<bool(const char* data, size_t length)>;

    // Allocates the block; throws "Out of Memory".
    CoalescingBatch(unsigned size, Writer writer);

    bool add(const std::shared_ptr<IByteBuffer>& buffer) override;
    bool flush() override;
    void reset() override;
    // Replaces the block by a new one of `limit` bytes; what it held is dropped.
    void setLimit(unsigned limit) override;

private:
    struct FreeBlock {
        void operator()(char* block) const { std::free(block); }
    };

    bool writeBlock();

    Writer m_writer;
    std::unique_ptr<char, FreeBlock> m_pBlock;
    unsigned m_uSize = 0;
    unsigned m_uFilled = 0;
};
