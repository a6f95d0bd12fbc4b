/*
 * Cuts outgoing messages into RTMP chunks, one chunk per call to nextChunk. Each message stores
 * how far it has been cut in PropBytesChunked, so the caller can interleave messages and return to
 * each one. getChunkContext gives every (message stream, priority) pair its own chunk context and
 * chunk stream id, while protocol control messages share m_controlContext.
 * m_unfinishedChunkStreams records which chunk streams are mid-message and so decides when the
 * chunk size may grow. Discard requests arrive under m_mutex through addPendingDiscard and take
 * effect when discardPendingStreams removes the contexts.
 */
#include "RtmpOutChunkifier.h"

#include "MessageFields.h"

#include "rtmp/Exception.h"
#include "rtmp/Logger.h"
#include "rtmp/MessageScheduler.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

namespace {

// Value of PropBytesChunked for a message that has never been chunked.
constexpr unsigned kNotChunkedYet = 0xFFFFFFFFu;
// Lowest chunk stream id handed to data contexts; allocateChunkStreamId never returns a lower one.
constexpr int32_t kFirstDataChunkStreamId = 3;
constexpr int32_t kNoChunkStreamId = -1;
constexpr unsigned kChunkSizePayloadSize = 4;

// Frees blocks from MemoryManager::New with std::free.
struct FreeBlock {
    void operator()(char* block) const { std::free(block); }
};

// The header format of a message's first chunk on `context`, with the context's header
// updated for it.
//
// A message that repeats the previous one's length, type and delta gets format 3 only when the
// field already holds that delta. Right after a format 0 header the field holds an absolute
// timestamp, which peers read differently as the delta of a format 3 header that follows (some
// take it, some take 0 and then keep one timestamp for every format 3 message after it), so the
// delta goes out once in a format 2 header, which every peer reads alike.
uint8_t chooseFirstChunkFormat(RtmpChunkContext& context, uint32_t streamId, uint8_t type, uint32_t length,
                               uint32_t timestamp)
{
    // Example on one context with the same stream, length and type: at 1000, after a format 0
    // header, the field holds 1000. At 1040 the delta 40 goes out in format 2. At 1080 the field
    // already holds delta 40, so format 3 is used. At 1130 the delta 50 needs format 2 again. The
    // format sits in the top two bits of the basic header's first byte.
    const uint32_t delta = timestamp - context.m_lastTimestamp;
    // A new message stream, no timestamp yet, or a timestamp going back gets a full format 0
    // header with the absolute timestamp.
    if (context.getMessageStreamId() != streamId || context.m_lastTimestamp == 0 ||
        timestamp < context.m_lastTimestamp) {
        context.setMessageType(type);
        context.setMessageStreamId(streamId);
        context.setMessageLength(length);
        context.setTimestampField(timestamp);
        context.m_timestampFieldIsDelta = false;
        return 0x00;
    }
    const bool fieldHoldsDelta = context.m_timestampFieldIsDelta;
    context.m_timestampFieldIsDelta = true;
    if (context.getMessageLength() == length && context.getMessageType() == type) {
        if (fieldHoldsDelta && context.getTimestampField() == delta) {
            return 0xC0;
        }
        context.setTimestampField(delta);
        return 0x80;
    }
    // When the length or type changes on the same stream, format 1 carries both together with the
    // delta.
    context.setMessageType(type);
    context.setMessageLength(length);
    context.setTimestampField(delta);
    return 0x40;
}

// Copies count payload bytes from offset through IByteBufferInternal; a buffer that does not offer
// that interface throws.
void readPayload(const std::shared_ptr<IByteBuffer>& payload, unsigned offset, char* destination, unsigned count)
{
    if (count == 0) {
        return;
    }
    auto internal = NsCommon::queryAs<IByteBufferInternal>(NsCommon::asRoot<IByteBuffer>(payload), IID_IByteBufferInternal);
    if (!internal) {
        throw Exception(NsCommon::kErrorOutOfRange);
    }
    internal->readAt(offset, destination, count);
}

} // namespace

RtmpOutChunkifier::RtmpOutChunkifier() : m_mutex(Synchronizer::NewMutex()) {}

// Returns the next chunk of message and advances PropBytesChunked, or returns null for a message
// that cannot be sent. controlDone is set when the last chunk of a control message leaves, and
// newChunkSize is written only when a SetChunkSize is prepended. Example: 300 bytes at chunk size
// 128 go out as payloads of 128, 128 and 44 bytes, and the second and third use format 3.
std::shared_ptr<IByteBuffer> RtmpOutChunkifier::nextChunk(const std::shared_ptr<IMessage>& message, bool& controlDone,
                                                          unsigned& newChunkSize)
{
    const MessageFields fields = readMessageFields(message);
    const uint32_t streamId = fields.streamId;
    const uint8_t type = fields.type;
    const uint32_t length = fields.length;
    auto payload = message->getPayload();

    unsigned bytesChunked = getPropertyValue<unsigned>(message, PropBytesChunked);
    if (bytesChunked == kNotChunkedYet) {
        if (length > 0 && (!payload || payload->getSize() < length)) {
            // Nothing valid can go on the wire for it; the queue drops it at its next turn.
            SDK_ASSERT_FAILED();
            SDK_LOG(NsCommon::LogError,
                    "[Protocol Chunkifier]: Message of type %u declares %u bytes but carries %u; dropped",
                    static_cast<unsigned>(type), length, payload ? payload->getSize() : 0u);
            // Marking the message as fully chunked is what lets the queue drop it.
            setPropertyValue<unsigned>(message, PropBytesChunked, length);
            return nullptr;
        }
        bytesChunked = 0;
        setPropertyValue<unsigned>(message, PropBytesChunked, 0u);
    }
    if (bytesChunked > length) {
        SDK_ASSERT_FAILED();
        return nullptr;
    }

    // Control messages share the control chunk stream. Others look up or create their context,
    // which throws when no chunk stream id is left.
    RtmpChunkContext& context = isProtocolControlMessage(type)
                                    ? m_controlContext
                                    : getChunkContext(streamId, getPropertyValue<int>(message, PropMessagePriority));
    // Audio that does not fit one chunk gets larger chunks: a SetChunkSize goes right before its
    // first chunk, and only while no other message is half written, so that every message keeps
    // the chunk size it started with.
    std::vector<char> sizeChange;
    if (bytesChunked == 0 && type == Audio && m_unfinishedChunkStreams.empty()) {
        const unsigned wanted = std::min(length, kAudioChunkSizeWanted);
        if (m_chunkSize < wanted && m_chunkSize >= kChunkSizePayloadSize) {
            sizeChange = chunkSizeChange(wanted);
            newChunkSize = wanted;
        }
    }
    ChunkBasicHeader basic = encodeBasicHeader(context.chunkStreamId());
    // Continuation chunks always use format 3 and repeat no header fields.
    if (bytesChunked > 0) {
        basic.bytes[0] |= 0xC0;
    } else {
        // Every new message records its timestamp, but m_lastTimestamp moves only when a message
        // finishes. Deltas are therefore measured from the previous whole message.
        context.m_timestamp = fields.timestamp;
        basic.bytes[0] |= chooseFirstChunkFormat(context, streamId, type, length, context.m_timestamp);
    }

    const unsigned headerLength = RtmpChunkContext::headerLengthForFormat(basic.bytes[0] & kChunkFormatMask);
    const unsigned extendedLength = context.hasExtendedTimestamp() ? kExtendedTimestampSize : 0;
    // Computed after chunkSizeChange has set m_chunkSize, so the audio's first chunk already uses
    // the larger size.
    const unsigned payloadBytes = std::min(length - bytesChunked, m_chunkSize);
    const unsigned total =
        static_cast<unsigned>(sizeChange.size()) + basic.size + headerLength + extendedLength + payloadBytes;

    // The deleter frees the block if a copy throws; ownership passes to the buffer at Create.
    std::unique_ptr<char, FreeBlock> block(static_cast<char*>(MemoryManager::New(total)));
    char* out = block.get();
    if (!sizeChange.empty()) {
        std::memcpy(out, sizeChange.data(), sizeChange.size());
        out += sizeChange.size();
    }
    std::memcpy(out, basic.bytes.data(), basic.size);
    out += basic.size;
    std::memcpy(out, context.messageHeader(), headerLength);
    out += headerLength;
    std::memcpy(out, context.extendedTimestamp(), extendedLength);
    out += extendedLength;
    readPayload(payload, bytesChunked, out, payloadBytes);
    auto chunk = IByteBuffer::Create(total, block.release());
    if (!chunk) {
        throw Exception(NsCommon::kErrorNoBuffer);
    }

    const unsigned chunked = bytesChunked + payloadBytes;
    setPropertyValue<unsigned>(message, PropBytesChunked, chunked);
    if (chunked == length) {
        m_unfinishedChunkStreams.erase(context.chunkStreamId());
        context.m_lastTimestamp = context.m_timestamp;
        if (context.chunkStreamId() == kControlChunkStreamId) {
            controlDone = true;
        }
    } else {
        m_unfinishedChunkStreams.insert(context.chunkStreamId());
    }
    return chunk;
}

// Builds a whole SetChunkSize message on the control chunk stream: a header from
// chooseFirstChunkFormat with stream 0, timestamp 0 and a 4-byte length, then the size big-endian.
// m_chunkSize changes at once, so these bytes must reach the wire before any chunk cut at the new
// size.
std::vector<char> RtmpOutChunkifier::chunkSizeChange(unsigned size)
{
    RtmpChunkContext& context = m_controlContext;
    ChunkBasicHeader basic = encodeBasicHeader(context.chunkStreamId());
    context.m_timestamp = 0;
    basic.bytes[0] |= chooseFirstChunkFormat(context, 0, SetChunkSize, kChunkSizePayloadSize, 0);
    const unsigned headerLength = RtmpChunkContext::headerLengthForFormat(basic.bytes[0] & kChunkFormatMask);
    const unsigned extendedLength = context.hasExtendedTimestamp() ? kExtendedTimestampSize : 0;
    std::vector<char> bytes(basic.bytes.begin(), basic.bytes.begin() + basic.size);
    bytes.insert(bytes.end(), context.messageHeader(), context.messageHeader() + headerLength);
    bytes.insert(bytes.end(), context.extendedTimestamp(), context.extendedTimestamp() + extendedLength);
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<char>(size >> shift));
    }
    context.m_lastTimestamp = context.m_timestamp;
    m_chunkSize = size;
    SDK_LOG(NsCommon::LogDetail, "[Protocol Chunkifier]: Outgoing chunk size set to %u", size);
    return bytes;
}

// Reuses the context for the pair; a new context takes the lowest free chunk stream id.
RtmpChunkContext& RtmpOutChunkifier::getChunkContext(uint32_t streamId, int32_t priority)
{
    const ContextKey key{streamId, priority};
    auto found = m_contexts.find(key);
    if (found != m_contexts.end()) {
        return found->second;
    }
    const int32_t id = allocateChunkStreamId();
    if (id == kNoChunkStreamId) {
        throw Exception(NsCommon::kErrorNoChunkStreamId);
    }
    return m_contexts.try_emplace(key, id).first->second;
}

// Returns the lowest id from 3 upward that no context holds. With {3, 4, 6} in use the walk stops
// at 6 and returns 5. An id past kMaxChunkStreamId gives kNoChunkStreamId.
int32_t RtmpOutChunkifier::allocateChunkStreamId() const
{
    std::set<int32_t> used;
    for (const auto& [key, context] : m_contexts) {
        used.insert(context.chunkStreamId());
    }
    int32_t candidate = kFirstDataChunkStreamId;
    for (int32_t id : used) {
        if (id > candidate) {
            break;
        }
        if (id == candidate) {
            ++candidate;
        }
    }
    return candidate > kMaxChunkStreamId ? kNoChunkStreamId : candidate;
}

// Sends the owner an AbortChunkStream event with the chunk stream id before erasing the context.
// It also drops the id from the unfinished set, so the id no longer blocks a chunk size change and
// becomes free for allocateChunkStreamId.
void RtmpOutChunkifier::removeChunkContext(uint32_t streamId, int32_t priority)
{
    auto found = m_contexts.find(ContextKey{streamId, priority});
    if (found == m_contexts.end()) {
        return;
    }
    m_unfinishedChunkStreams.erase(found->second.chunkStreamId());
    if (m_owner != nullptr) {
        auto sheet = createPropertySheet();
        setPropertyValue<unsigned>(sheet, PropAbortChunkStreamId, static_cast<unsigned>(found->second.chunkStreamId()));
        m_owner->OnEvent(AbortChunkStream, "", sheet);
    }
    m_contexts.erase(found);
}

void RtmpOutChunkifier::addPendingDiscard(int32_t streamId)
{
    ScopedMutexLock lock(m_mutex);
    m_discardList.push_back(streamId);
}

// Removes the contexts of each requested stream at all three data priorities. This runs under
// m_mutex, so addPendingDiscard waits until it has finished.
void RtmpOutChunkifier::discardPendingStreams()
{
    ScopedMutexLock lock(m_mutex);
    if (m_discardList.empty()) {
        return;
    }
    // Each request is carried out once; kept, it would tear later messages of the stream apart.
    std::vector<int32_t> pending;
    pending.swap(m_discardList);
    for (int32_t streamId : pending) {
        for (int32_t priority : {PriorityVideo, PriorityData, PriorityAudio}) {
            removeChunkContext(static_cast<uint32_t>(streamId), priority);
        }
    }
}
