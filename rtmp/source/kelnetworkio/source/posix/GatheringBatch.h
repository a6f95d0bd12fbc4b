#pragma once
// A batch that sends the fetched chunks in place, as one gather list per system call: nothing
// is copied, and the buffers are held until their bytes are sent.

#include "OutputBatch.h"

#include <climits>
#include <functional>
#include <sys/uio.h>
#include <vector>

class GatheringBatch final : public IOutputBatch {
public:
    // Sends one gather list completely; false on failure.
    using Sender = std::function<bool(const iovec* segments, size_t count)>;
    // A gather list never holds more segments than one system call accepts.
    static constexpr size_t kMaxSegments = IOV_MAX;

    GatheringBatch(unsigned limit, Sender sender) : m_uLimit(limit), m_sender(std::move(sender)) {}

    bool add(const std::shared_ptr<IByteBuffer>& buffer) override;
    bool flush() override;
    void reset() override;
    void setLimit(unsigned limit) override { m_uLimit = limit; }

private:
    // Sends the list and keeps only the buffer being walked.
    bool sendGathered();

    unsigned m_uLimit;
    Sender m_sender;
    std::vector<iovec> m_segments;
    std::vector<std::shared_ptr<IByteBuffer>> m_held;
    unsigned m_uGathered = 0;
};
