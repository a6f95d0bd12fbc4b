#pragma once
// The plain TCP transport: reads take what the socket holds, and sends gather the fetched chunks
// in place, up to the output size per system call.

#include "GatheringBatch.h"
#include "StreamConnection.h"

class ConnectionIO final : public StreamConnection {
public:
    ConnectionIO();

protected:
    Io receiveSome(char* buffer, size_t size, size_t& received) override;
    IOutputBatch& outputBatch() override { return m_batch; }
    Io sendKept(const char* data, size_t length, size_t& sent) override;
    Io sendSegments(const iovec* segments, size_t count, size_t& sent) override;

private:
    GatheringBatch m_batch;
};
