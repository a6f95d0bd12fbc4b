// Chunk writing and reading throughput, in payload bytes per second, for rounds of 64 messages:
// 1 KiB audio and 64 KiB video, with a chunk layer whose outgoing chunk size starts at 128 or
// 4096 ("startChunk"). As in a connection, the writer raises its size for audio that does not
// fit one chunk: at 128 it sends a SetChunkSize of 1024 first, and every audio message then goes
// in one chunk of 1024. Video keeps the size it starts with.
//
// The reading side stands where a connection's receiving stack does: its reader starts at the
// writer's first size and takes the size of every SetChunkSize it reads, which is not counted
// as media. A case reports an error unless every round it reads back holds all 64 messages,
// each with its length: the reading cases read every timed round, the writing cases two rounds
// before the timed ones.

#include "ChunkTesting.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

constexpr unsigned kAudioSize = 1024;
constexpr unsigned kVideoSize = 64 * 1024;
constexpr int kMessagesPerRound = 64;
constexpr unsigned kReadSize = 64 * 1024; // bytes per push, like one socket read

// A chunk layer that reads: counts the media messages of the expected length it receives and
// keeps nothing; a SetChunkSize goes to its reader.
class ReadingLayer final : public IMessageSink, public std::enable_shared_from_this<ReadingLayer> {
public:
    static std::shared_ptr<ReadingLayer> create(unsigned chunkSize, unsigned payloadSize)
    {
        auto layer = std::make_shared<ReadingLayer>(payloadSize);
        layer->m_chunkifier->reader()->setChunkSize(chunkSize);
        layer->m_chunkifier->setMessageSink(layer);
        return layer;
    }

    explicit ReadingLayer(unsigned payloadSize) : m_payloadSize(payloadSize) {}

    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override
    {
        result.reset();
        if (id == IID_IMessageSink) {
            NsCommon::answerInterface<IMessageSink>(result, this);
        }
    }

    void PushMessage(std::shared_ptr<IMessage> message) override
    {
        if (NsTest::actAsControlLayer(*m_chunkifier, message)) {
            return;
        }
        const auto payload = message->getPayload();
        if (payload && payload->getSize() == m_payloadSize) {
            ++m_whole;
        } else {
            ++m_wrong;
        }
    }

    // Reads the pieces in order; they are left empty.
    void push(std::vector<std::shared_ptr<IByteBuffer>>& pieces)
    {
        for (auto& piece : pieces) {
            m_chunkifier->push(std::move(piece));
        }
    }

    // The next round counts from zero; the reader keeps its state, as the writer does.
    void startRound() { m_whole = m_wrong = 0; }

    // True when the messages read since the round started are one whole round; otherwise the
    // case is marked as failed with what came.
    bool roundIsWhole(benchmark::State& state) const
    {
        if (m_whole == kMessagesPerRound && m_wrong == 0) {
            return true;
        }
        const std::string what = "read back " + std::to_string(m_whole) + " of " + std::to_string(kMessagesPerRound) +
                                 " messages of " + std::to_string(m_payloadSize) + " bytes, and " +
                                 std::to_string(m_wrong) + " others";
        state.SkipWithError(what.c_str());
        return false;
    }

private:
    std::shared_ptr<RtmpChunkifier> m_chunkifier = makeRtmpChunkifier();
    unsigned m_payloadSize;
    int m_whole = 0;
    int m_wrong = 0;
};

// A chunk layer with a scheduler whose outgoing chunk size starts at `chunkSize`.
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

void scheduleRound(WritingLayer& layer, unsigned size, unsigned& timestamp)
{
    for (int i = 0; i < kMessagesPerRound; ++i) {
        layer.scheduler->schedule(mediaMessage(size, timestamp += 20), 1, priorityOf(size));
    }
}

// The wire bytes cut into pushes of kReadSize, like socket reads.
std::vector<std::shared_ptr<IByteBuffer>> readsOf(const std::string& wire)
{
    std::vector<std::shared_ptr<IByteBuffer>> reads;
    for (size_t from = 0; from < wire.size(); from += kReadSize) {
        reads.push_back(NsTest::chunkOf(wire.substr(from, kReadSize)));
    }
    return reads;
}

void writeChunks(benchmark::State& state)
{
    registerRtmpProtocols();
    const auto size = static_cast<unsigned>(state.range(0));
    const auto chunkSize = static_cast<unsigned>(state.range(1));
    WritingLayer layer(chunkSize);

    // Before the timed rounds, two are read back: the first, in which audio at 128 raises the
    // size, and one like every later round. One reader reads both, as the writer's chunk
    // headers may refer to its earlier rounds.
    const auto reader = ReadingLayer::create(chunkSize, size);
    unsigned timestamp = 1;
    for (int round = 0; round < 2; ++round) {
        scheduleRound(layer, size, timestamp);
        auto reads = readsOf(NsTest::FakeTransport(layer.chunkifier).drain());
        reader->startRound();
        reader->push(reads);
        if (!reader->roundIsWhole(state)) {
            return;
        }
    }

    for (auto _ : state) {
        state.PauseTiming();
        scheduleRound(layer, size, timestamp);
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
    scheduleRound(layer, size, timestamp);
    const std::string wire = NsTest::FakeTransport(layer.chunkifier).drain();

    for (auto _ : state) {
        state.PauseTiming();
        auto reads = readsOf(wire);
        const auto reader = ReadingLayer::create(chunkSize, size);
        state.ResumeTiming();
        reader->push(reads);
        if (!reader->roundIsWhole(state)) {
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMessagesPerRound * size);
}

} // namespace

BENCHMARK(writeChunks)->ArgNames({"payload", "startChunk"})->ArgsProduct({{kAudioSize, kVideoSize}, {128, 4096}});
BENCHMARK(readChunks)->ArgNames({"payload", "startChunk"})->ArgsProduct({{kAudioSize, kVideoSize}, {128, 4096}});
