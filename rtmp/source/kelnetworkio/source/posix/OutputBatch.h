#pragma once
// How a writer pass turns the buffers fetched from the pump into system calls: many small
// chunks go out together, up to a limit (the connection's output size).

#include "rtmp/ByteBuffer.h"

#include <memory>

// Calls `visit(data, length)` for each non-empty chunk of `buffer`, in order, until it answers
// false; whether every call answered true.
template <class Visit>
bool forEachChunk(const std::shared_ptr<IByteBuffer>& buffer, Visit&& visit)
{
    const unsigned chunks = buffer->getChunkCount();
    for (unsigned i = 0; i < chunks; ++i) {
        char* data = nullptr;
        unsigned length = 0;
        buffer->getChunk(i, data, length);
        if (length > 0 && !visit(data, length)) {
            return false;
        }
    }
    return true;
}

class IOutputBatch {
public:
    virtual ~IOutputBatch() = default;
    // Takes the chunks of `buffer`, sending what no longer fits; false when a send failed.
    virtual bool add(const std::shared_ptr<IByteBuffer>& buffer) = 0;
    // Sends whatever is gathered; false when the send failed.
    virtual bool flush() = 0;
    // Forgets everything gathered (after a failure).
    virtual void reset() = 0;
    // The most bytes one send carries from now on.
    virtual void setLimit(unsigned limit) = 0;
};
