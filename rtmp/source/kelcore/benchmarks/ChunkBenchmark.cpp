// Chunk writing and reading throughput, in payload bytes per second, for 1 KiB audio and
// 64 KiB video messages at chunk sizes 128 and 4096.

#include "ChunkTesting.h"

#include <benchmark/benchmark.h>

namespace {

constexpr unsigned kAudioSize = 1024;
constexpr unsigned kVideoSize = 64 * 1024;
constexpr int kMessagesPerRound = 64;
constexpr unsigned kReadSize = 64 * 1024; // bytes per push, like one socket read

// Counts the messages it receives and keeps nothing.
class CountingSink final : public IMessageSink, public std::enable_shared_from_this<CountingSink> {
public:
    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override
    {
        result.reset();
        if (id == IID_IMessageSink) {
            NsCommon::answerInterface<IMessageSink>(result, this);
        }
    }
    void PushMessage(std::shared_ptr<IMessage>) override { ++count; }
    int count = 0;
};

// A chunk layer with a scheduler whose outgoing chunk size is `chunkSize`.
struct WritingLayer {
    explicit WritingLayer(unsigned chunkSize)
    {
        chunkifier->writer()->setChunkSize(chunkSize);
        chunkifier->setMessagePump(std::dynamic_pointer_cast<IMessagePump>(scheduler));
    }
    std::shared_ptr<IMessageScheduler> scheduler = createRtmpScheduler();
    std::shared_ptr<RtmpChunkifier> chunkifier = makeRtmpChunkifier();
};

std::shared_ptr<IRtmpMessage> mediaMessage(unsigned size, unsigned timestamp)
{
    const uint8_t type = size == kAudioSize ? Audio : Video;
    return NsTest::makeMessage(type, std::string(size, '\x2A'), timestamp, 1);
}

EMessagePriority priorityOf(unsigned size)
{
    return size == kAudioSize ? PriorityAudio : PriorityVideo;
}

void writeChunks(benchmark::State& state)
{
    const auto size = static_cast<unsigned>(state.range(0));
    const auto chunkSize = static_cast<unsigned>(state.range(1));
    WritingLayer layer(chunkSize);
    unsigned timestamp = 1;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < kMessagesPerRound; ++i) {
            layer.scheduler->schedule(mediaMessage(size, timestamp += 20), 1, priorityOf(size));
        }
        state.ResumeTiming();
        while (auto chunk = layer.chunkifier->fetch()) {
            benchmark::DoNotOptimize(chunk);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMessagesPerRound * size);
}

void readChunks(benchmark::State& state)
{
    registerRtmpProtocols();
    const auto size = static_cast<unsigned>(state.range(0));
    const auto chunkSize = static_cast<unsigned>(state.range(1));
    WritingLayer layer(chunkSize);
    unsigned timestamp = 1;
    for (int i = 0; i < kMessagesPerRound; ++i) {
        layer.scheduler->schedule(mediaMessage(size, timestamp += 20), 1, priorityOf(size));
    }
    const std::string wire = NsTest::FakeTransport(layer.chunkifier).drain();

    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::shared_ptr<IByteBuffer>> reads;
        for (size_t from = 0; from < wire.size(); from += kReadSize) {
            reads.push_back(NsTest::chunkOf(wire.substr(from, kReadSize)));
        }
        auto reader = makeRtmpChunkifier();
        reader->reader()->setChunkSize(chunkSize);
        auto counter = std::make_shared<CountingSink>();
        reader->setMessageSink(counter);
        state.ResumeTiming();
        for (const auto& bytes : reads) {
            reader->push(bytes);
        }
        if (counter->count != kMessagesPerRound) {
            state.SkipWithError("messages lost");
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMessagesPerRound * size);
}

} // namespace

BENCHMARK(writeChunks)->ArgNames({"payload", "chunk"})->ArgsProduct({{kAudioSize, kVideoSize}, {128, 4096}});
BENCHMARK(readChunks)->ArgNames({"payload", "chunk"})->ArgsProduct({{kAudioSize, kVideoSize}, {128, 4096}});
