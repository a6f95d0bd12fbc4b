#pragma once
// The plain TCP transport: blocking receives of 4096 bytes, and sends that gather the fetched
// chunks in place, up to the output size per system call.

#include "GatheringBatch.h"
#include "StreamConnection.h"

class ConnectionIO final : public StreamConnection {
public:
    // Throws Exception(3) when an event cannot be made.
    ConnectionIO();

protected:
    std::shared_ptr<IByteBuffer> receive(int socket) override;
    IOutputBatch& outputBatch() override { return m_batch; }

private:
    GatheringBatch m_batch;
};
