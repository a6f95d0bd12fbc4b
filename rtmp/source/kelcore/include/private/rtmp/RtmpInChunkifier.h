#pragma once
// The chunk reader: reassembles received bytes, split anywhere, into complete messages.
// Peer input is bounded: a message may declare at most 0xA00000 bytes, the unfinished messages
// of the connection may hold at most the memory budget together, and at most a fixed number of
// chunk streams may have a message in progress. Going over raises Exception 17 after a log
// line; the reader must not be used after that.

#include "RtmpChunkContext.h"

#include "rtmp/ByteBuffer.h"
#include "rtmp/ErrorCodes.h"
#include "rtmp/RtmpMessage.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>

inline constexpr uint32_t kMaxIncomingMessageLength = 0xA00000;
inline constexpr uint64_t kDefaultIncomingMemoryBudget = 32u * 1024 * 1024;
inline constexpr unsigned kDefaultMaxUnfinishedChunkStreams = 64;
inline constexpr int32_t kInputRefused = NsCommon::kErrorInputRefused;

// A read position in a byte buffer that walks its chunks, so that each byte is located once.
class ByteCursor {
public:
    ByteCursor(const std::shared_ptr<IByteBuffer>& buffer, unsigned offset);
    bool atEnd() const { return m_left == 0 && !nextSpan(); }
    // The contiguous bytes at the position (at least one unless atEnd()).
    const uint8_t* data();
    unsigned available();
    void advance(unsigned count);
    unsigned offset() const { return m_offset; }

private:
    bool nextSpan() const;

    std::shared_ptr<IByteBuffer> m_buffer;
    mutable unsigned m_chunk = 0;
    mutable const uint8_t* m_span = nullptr;
    mutable unsigned m_left = 0;
    unsigned m_offset = 0;
};

class RtmpInChunkifier {
public:
    explicit RtmpInChunkifier(uint64_t memoryBudget = kDefaultIncomingMemoryBudget,
                              unsigned maxUnfinishedChunkStreams = kDefaultMaxUnfinishedChunkStreams);
    RtmpInChunkifier(const RtmpInChunkifier&) = delete;
    RtmpInChunkifier& operator=(const RtmpInChunkifier&) = delete;

    // Consumes bytes from `offset` on and returns the first message they complete, or an empty
    // pointer once the offset has reached the buffer's size.
    std::shared_ptr<IMessage> parse(const std::shared_ptr<IByteBuffer>& buffer, unsigned& offset);
    std::shared_ptr<IMessage> parse(ByteCursor& cursor);

    RtmpChunkContext& getChunkContext(uint32_t chunkStreamId);
    // Drops the unfinished message of a chunk stream (the peer aborted it).
    void discardMessage(uint32_t chunkStreamId);
    // Drops every unfinished message and frees its memory.
    void discardAllMessages();

    unsigned getChunkSize() const { return m_chunkSize; }
    void setChunkSize(unsigned chunkSize) { m_chunkSize = chunkSize; }
    uint64_t getHeldBytes() const { return m_heldBytes; }
    unsigned getUnfinishedCount() const { return m_unfinished; }

private:
    enum State : int32_t {
        StateStart = 1,
        StateBetweenChunks = 2,
        StateBasicHeader = 3,
        StateMessageHeader = 4,
        StateExtendedTimestamp = 5,
        StatePayload = 6,
    };

    uint8_t* destination();
    std::shared_ptr<IMessage> completeState();
    void basicHeaderDone();
    void startPayload();
    void reservePayload(RtmpChunkContext& context, uint32_t needed, uint32_t length);
    std::shared_ptr<IMessage> finishMessage(RtmpChunkContext& context, uint32_t length);
    void dropMessage(RtmpChunkContext& context);
    [[noreturn]] void refuse();

    // Contexts are never erased, so the pointers to them stay valid; the one-byte ids, which
    // peers use almost always, find theirs without walking the map.
    std::map<uint32_t, RtmpChunkContext> m_contexts;
    std::array<RtmpChunkContext*, 64> m_contextOfSmallId{};
    RtmpChunkContext* m_current = nullptr;

    State m_state = StateStart;
    std::array<uint8_t, 3> m_basicHeader{};
    unsigned m_chunkSize;
    unsigned m_bytesFilled = 0;
    unsigned m_bytesNeeded = 1;

    uint64_t m_memoryBudget;
    unsigned m_maxUnfinished;
    uint64_t m_heldBytes = 0;
    unsigned m_unfinished = 0;
};
