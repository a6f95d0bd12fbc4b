#pragma once
// The chunk writer: cuts outgoing messages into chunks, one chunk per call. Protocol control
// messages go on chunk stream 2; every other (message stream id, priority) pair gets a chunk
// stream of its own.

#include "RtmpChunkContext.h"

#include "rtmp/ByteBuffer.h"
#include "rtmp/EventSource.h"
#include "rtmp/Mutex.h"
#include "rtmp/RtmpMessage.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

inline constexpr unsigned kAudioChunkSizeWanted = 1024;

class RtmpOutChunkifier {
public:
    RtmpOutChunkifier();

    // One chunk of `message`: the next one after those already written, or an empty pointer
    // when the message cannot be chunked (a length above 0 without the payload bytes; reported
    // as an assertion, and the message is marked written so that its queue drops it).
    // `controlDone` becomes true when the chunk completes a message on chunk stream 2. Before the
    // first chunk of an audio message longer than the chunk size (up to 1024 bytes), while no
    // other message is half written, the chunk starts with a SetChunkSize message to the larger
    // size, which applies from that audio message on; `newChunkSize` then becomes that size.
    // No free chunk stream id raises Exception 16.
    std::shared_ptr<IByteBuffer> nextChunk(const std::shared_ptr<IMessage>& message, bool& controlDone,
                                           unsigned& newChunkSize);

    RtmpChunkContext& getChunkContext(uint32_t streamId, int32_t priority);
    // The lowest id from 3 that no context holds, or -1 when that would be above 65599.
    int32_t allocateChunkStreamId() const;
    // Drops the context of the pair and reports its chunk stream id to the owner as
    // AbortChunkStream; nothing when the pair has none.
    void removeChunkContext(uint32_t streamId, int32_t priority);
    // Any thread: asks the writer thread to drop the chunk streams of priorities 1, 10 and 100
    // of a message stream at its next discardPendingStreams.
    void addPendingDiscard(int32_t streamId);
    // Writer thread: carries out (and forgets) the pending discards.
    void discardPendingStreams();

    void setOwner(IEventObserver* owner) { m_owner = owner; }
    bool hasOwner() const { return m_owner != nullptr; }
    unsigned getChunkSize() const { return m_chunkSize; }
    void setChunkSize(unsigned chunkSize) { m_chunkSize = chunkSize; }

private:
    using ContextKey = std::pair<uint32_t, int32_t>;

    // A complete SetChunkSize message to `size` on chunk stream 2; the writer's size becomes it.
    std::vector<char> chunkSizeChange(unsigned size);

    std::map<ContextKey, RtmpChunkContext> m_contexts;
    RtmpChunkContext m_controlContext{kControlChunkStreamId};
    unsigned m_chunkSize = kDefaultChunkSize;
    std::set<int32_t> m_unfinishedChunkStreams; // chunk streams whose message is half written
    std::shared_ptr<IMutex> m_mutex; // guards the discard list
    std::vector<int32_t> m_discardList;
    IEventObserver* m_owner = nullptr; // the chunk layer that owns this writer
};
