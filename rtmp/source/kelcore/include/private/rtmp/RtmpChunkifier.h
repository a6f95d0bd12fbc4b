#pragma once
// The chunk layer of one connection: owns the chunk writer and reader, keeps their chunk sizes
// in step with the SetChunkSize messages that pass, and closes its input when the peer's
// chunk stream breaks the reader's limits.

#include "RtmpInChunkifier.h"
#include "RtmpOutChunkifier.h"

#include "rtmp/Chunkifier.h"
#include "rtmp/EventSource.h"

#include <atomic>
#include <memory>
#include <string>

class RtmpChunkifier final : public IChunkifier,
                             public IBytesSink,
                             public IBytesPump,
                             public IEventObserver,
                             public EventSourceImpl,
                             public std::enable_shared_from_this<RtmpChunkifier> {
public:
    // Made by createRtmpChunkifier, which runs initialise().
    RtmpChunkifier(uint64_t incomingMemoryBudget = kDefaultIncomingMemoryBudget,
                   unsigned maxUnfinishedChunkStreams = kDefaultMaxUnfinishedChunkStreams);
    void initialise();

    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override;

    void setMessageSink(std::weak_ptr<IMessageSink> sink) override { m_sink = std::move(sink); }
    void setMessagePump(std::weak_ptr<IMessagePump> pump) override { m_pump = std::move(pump); }
    bool isInputClosed() override { return m_inputClosed.load(); }

    // Reader thread: delivers every message the bytes complete, in order, to the message sink.
    void push(std::shared_ptr<IByteBuffer> bytes) override;
    // Writer thread: the next chunk of the message the pump picks; empty when nothing is queued.
    std::shared_ptr<IByteBuffer> fetch() override;
    // ChangeInChunkSize, AbortChunkStream and DiscardStream are acted on; others only logged.
    void OnEvent(EEventId id, std::string name, std::shared_ptr<IPropertySheet> properties) override;

    RtmpOutChunkifier* writer() { return m_writer.get(); }
    RtmpInChunkifier* reader() { return m_reader.get(); }

private:
    void deliver(const std::shared_ptr<IMessage>& message, bool& stop);
    void afterControlMessage(const std::shared_ptr<IMessage>& message);
    void closeInput(const char* reason);

    std::weak_ptr<IMessageSink> m_sink;
    std::weak_ptr<IMessagePump> m_pump;
    std::unique_ptr<RtmpOutChunkifier> m_writer;
    std::unique_ptr<RtmpInChunkifier> m_reader;
    uint64_t m_incomingMemoryBudget;
    unsigned m_maxUnfinishedChunkStreams;
    std::atomic<bool> m_inputClosed{false};
};

std::shared_ptr<RtmpChunkifier> makeRtmpChunkifier(uint64_t incomingMemoryBudget = kDefaultIncomingMemoryBudget,
                                                    unsigned maxUnfinishedChunkStreams = kDefaultMaxUnfinishedChunkStreams);
