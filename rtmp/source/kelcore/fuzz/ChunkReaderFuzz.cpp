// Feeds arbitrary bytes, cut into arbitrary pieces, to a chunk layer whose message sink acts on
// SetChunkSize and Abort the way the control-message layer does. Any crash, leak, sanitizer
// report or unbounded allocation is a finding.

#include "ChunkTesting.h"

#include <cstddef>
#include <cstdint>

namespace {

// Small limits so that the budget and the stream cap are reached within a fuzz input.
constexpr uint64_t kFuzzBudget = 4u * 1024 * 1024;
constexpr unsigned kFuzzMaxUnfinished = 8;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    registerRtmpProtocols();
    if (size == 0) {
        return 0;
    }
    auto chunkifier = makeRtmpChunkifier(kFuzzBudget, kFuzzMaxUnfinished);
    auto sink = std::make_shared<NsTest::RecordingSink>();
    chunkifier->setMessageSink(sink);
    sink->onMessage = [&chunkifier](const std::shared_ptr<IMessage>& message) {
        NsTest::actAsControlLayer(*chunkifier, message);
    };
    // The first byte chooses the piece size: 1 to 256 bytes per push.
    const size_t piece = static_cast<size_t>(data[0]) + 1;
    for (size_t offset = 1; offset < size; offset += piece) {
        const size_t length = std::min(piece, size - offset);
        chunkifier->push(NsTest::chunkOf(std::string(reinterpret_cast<const char*>(data + offset), length)));
        sink->messages.clear();
    }
    if (chunkifier->reader()->getHeldBytes() > kFuzzBudget) {
        __builtin_trap();
    }
    return 0;
}
