/*
 * Reassembles incoming RTMP messages from chunk bytes that may arrive split at any point.
 * ByteCursor walks the chunks of an IByteBuffer as one byte stream. RtmpInChunkifier runs a state
 * machine over it: each state sets m_bytesNeeded, parse copies that many bytes to where
 * destination points, and completeState moves to the next state. It returns a message once the
 * message's last chunk is in. Each chunk stream has an RtmpChunkContext holding its last header
 * and its partial payload. The number of unfinished messages and the bytes they hold are capped,
 * and exceeding a cap throws kInputRefused.
 */
#include "RtmpInChunkifier.h"

#include "rtmp/Exception.h"
#include "rtmp/Logger.h"
#include "rtmp/RtmpMessage.h"

#include <algorithm>
#include <cstring>

ByteCursor::ByteCursor(const std::shared_ptr<IByteBuffer>& buffer, unsigned offset) : m_buffer(buffer)
{
    // Skip whole chunks before the offset, then the rest of it within the first chunk left.
    const unsigned count = m_buffer ? m_buffer->getChunkCount() : 0;
    unsigned skip = offset;
    for (; m_chunk < count; ++m_chunk) {
        char* data = nullptr;
        unsigned length = 0;
        m_buffer->getChunk(m_chunk, data, length);
        if (skip < length) {
            m_span = reinterpret_cast<const uint8_t*>(data) + skip;
            m_left = length - skip;
            // m_chunk is left on the chunk after the current span, which is the one nextSpan loads
            // next.
            ++m_chunk;
            break;
        }
        skip -= length;
    }
    m_offset = offset;
}

bool ByteCursor::nextSpan() const
{
    const unsigned count = m_buffer ? m_buffer->getChunkCount() : 0;
    // Keeps loading while the span is empty, so empty chunks in the buffer are skipped.
    while (m_left == 0 && m_chunk < count) {
        char* data = nullptr;
        unsigned length = 0;
        m_buffer->getChunk(m_chunk++, data, length);
        m_span = reinterpret_cast<const uint8_t*>(data);
        m_left = length;
    }
    return m_left > 0;
}

const uint8_t* ByteCursor::data()
{
    nextSpan();
    return m_span;
}

unsigned ByteCursor::available()
{
    nextSpan();
    return m_left;
}

// Does not step into the next chunk, so count must not exceed available().
void ByteCursor::advance(unsigned count)
{
    m_span += count;
    m_left -= count;
    m_offset += count;
}

RtmpInChunkifier::RtmpInChunkifier(uint64_t memoryBudget, unsigned maxUnfinishedChunkStreams)
    : m_chunkSize(kDefaultChunkSize), m_memoryBudget(memoryBudget), m_maxUnfinished(maxUnfinishedChunkStreams)
{
}

std::shared_ptr<IMessage> RtmpInChunkifier::parse(const std::shared_ptr<IByteBuffer>& buffer, unsigned& offset)
{
    ByteCursor cursor(buffer, offset);
    auto message = parse(cursor);
    // offset goes in as the start position and comes back as the position after the consumed
    // bytes.
    offset = cursor.offset();
    return message;
}

std::shared_ptr<IMessage> RtmpInChunkifier::parse(ByteCursor& cursor)
{
    for (;;) {
        // A state needing zero bytes skips this loop and goes straight to completeState. That is
        // how an empty message header or payload moves on without any input.
        while (m_bytesNeeded > 0) {
            const unsigned available = cursor.available();
            if (available == 0) {
                return nullptr;
            }
            const unsigned count = std::min(m_bytesNeeded, available);
            std::memcpy(destination(), cursor.data(), count);
            cursor.advance(count);
            m_bytesNeeded -= count;
            if (m_state == StatePayload) {
                m_current->m_bytesReceived += count;
            } else {
                m_bytesFilled += count;
            }
        }
        if (auto message = completeState()) {
            return message;
        }
    }
}

uint8_t* RtmpInChunkifier::destination()
{
    switch (m_state) {
    case StateStart:
    case StateBetweenChunks:
    // The first byte lands at index 0 and the extra id bytes after it, because m_bytesFilled is
    // not reset between these states.
    case StateBasicHeader: return m_basicHeader.data() + m_bytesFilled;
    case StateMessageHeader: return m_current->messageHeader() + m_bytesFilled;
    case StateExtendedTimestamp: return m_current->extendedTimestamp() + m_bytesFilled;
    // Payload bytes are appended at m_bytesReceived, so the chunks of one message land one after
    // another in its buffer.
    case StatePayload: return reinterpret_cast<uint8_t*>(m_current->m_payload.data()) + m_current->m_bytesReceived;
    }
    throw Exception(NsCommon::kErrorOutOfRange);
}

std::shared_ptr<IMessage> RtmpInChunkifier::completeState()
{
    switch (m_state) {
    case StateStart:
    case StateBetweenChunks:
        m_basicHeader[1] = 0;
        m_basicHeader[2] = 0;
        m_bytesNeeded = basicHeaderExtraBytes(m_basicHeader[0]);
        m_state = StateBasicHeader;
        return nullptr;
    case StateBasicHeader: basicHeaderDone(); return nullptr;
    case StateMessageHeader:
        // The need for an extended timestamp is judged from the stored header, so a type-3 chunk
        // after a header with the marker also reads four more bytes.
        m_bytesNeeded = m_current->hasExtendedTimestamp() ? kExtendedTimestampSize : 0;
        m_bytesFilled = 0;
        m_state = StateExtendedTimestamp;
        return nullptr;
    case StateExtendedTimestamp: startPayload(); return nullptr;
    case StatePayload: {
        m_state = StateBetweenChunks;
        m_bytesNeeded = 1;
        m_bytesFilled = 0;
        const uint32_t length = m_current->getMessageLength();
        if (m_current->m_bytesReceived == length) {
            return finishMessage(*m_current, length);
        }
        return nullptr;
    }
    }
    throw Exception(NsCommon::kErrorOutOfRange);
}

void RtmpInChunkifier::basicHeaderDone()
{
    const auto chunkStreamId = static_cast<uint32_t>(decodeChunkStreamId(m_basicHeader));
    const uint8_t format = m_basicHeader[0] & kChunkFormatMask;
    m_current = &getChunkContext(chunkStreamId);
    if (format != 0xC0 && m_current->m_inProgress) {
        // A full header starts a new message; the unfinished one cannot be completed any more.
        SDK_LOG(NsCommon::LogAssert,
                "[Protocol Chunkifier]: New message header on chunk stream %u after %u of %u bytes; "
                "the unfinished message is dropped",
                chunkStreamId, m_current->m_bytesReceived, m_current->getMessageLength());
        dropMessage(*m_current);
    }
    // A format 0 timestamp is absolute, so the running sum restarts, while formats 1 and 2 add a
    // delta. For example, 1000 in format 0 followed by 40 in format 2 gives 1040.
    if (format == 0x00) {
        m_current->m_lastTimestamp = 0;
    }
    // Header bytes are written from the start of the stored header. Seven bytes replace bytes 0..6
    // and keep the stream id at 7..10; three bytes replace only the timestamp; zero bytes keep
    // everything.
    m_bytesNeeded = RtmpChunkContext::headerLengthForFormat(format);
    m_bytesFilled = 0;
    m_state = StateMessageHeader;
}

void RtmpInChunkifier::startPayload()
{
    RtmpChunkContext& context = *m_current;
    const uint32_t length = context.getMessageLength();
    if (!context.m_inProgress) {
        // Runs only for a message's first chunk, so a type-3 chunk that starts a new message adds
        // the stored timestamp field again.
        context.m_lastTimestamp += context.getTimestampField();
        if (length > kMaxIncomingMessageLength) {
            SDK_LOG(NsCommon::LogError, "[Protocol Chunkifier]: Incoming message of %u bytes exceeds the limit of %u",
                    length, kMaxIncomingMessageLength);
            refuse();
        }
        if (m_unfinished >= m_maxUnfinished) {
            SDK_LOG(NsCommon::LogError,
                    "[Protocol Chunkifier]: More than %u chunk streams with an unfinished incoming message",
                    m_maxUnfinished);
            refuse();
        }
        context.m_inProgress = true;
        context.m_bytesReceived = 0;
        ++m_unfinished;
    }
    // Each chunk carries at most m_chunkSize payload bytes: a 300-byte message with chunk size 128
    // arrives as 128, 128 and 44.
    const uint32_t needed = std::min(length - context.m_bytesReceived, m_chunkSize);
    reservePayload(context, context.m_bytesReceived + needed, length);
    m_bytesNeeded = needed;
    m_bytesFilled = 0;
    m_state = StatePayload;
}

// Through IncomingPayload::grownCapacity, a 200000-byte message first gets 65536 bytes, then
// 131072, then 200000. The budget is checked before reserve, so a refusal leaves m_heldBytes
// unchanged.
void RtmpInChunkifier::reservePayload(RtmpChunkContext& context, uint32_t needed, uint32_t length)
{
    const uint32_t current = context.m_payload.capacity();
    const uint32_t wanted = context.m_payload.grownCapacity(needed, length);
    if (wanted == current) {
        return;
    }
    if (m_heldBytes - current + wanted > m_memoryBudget) {
        SDK_LOG(NsCommon::LogError,
                "[Protocol Chunkifier]: Unfinished incoming messages would hold more than %llu bytes",
                static_cast<unsigned long long>(m_memoryBudget));
        refuse();
    }
    context.m_payload.reserve(wanted);
    m_heldBytes = m_heldBytes - current + wanted;
}

std::shared_ptr<IMessage> RtmpInChunkifier::finishMessage(RtmpChunkContext& context, uint32_t length)
{
    // The block moves into the message buffer, so its capacity leaves the held total. A
    // zero-length message gets no payload buffer.
    m_heldBytes -= context.m_payload.capacity();
    std::shared_ptr<IByteBuffer> payload;
    if (length > 0) {
        payload = context.m_payload.takeBuffer(length);
    } else {
        context.m_payload.release();
    }
    context.m_inProgress = false;
    context.m_bytesReceived = 0;
    --m_unfinished;

    return IRtmpMessage::Create(static_cast<EMessageType>(context.getMessageType()), context.getMessageStreamId(),
                                context.m_lastTimestamp, length, std::move(payload));
}

void RtmpInChunkifier::dropMessage(RtmpChunkContext& context)
{
    if (!context.m_inProgress) {
        return;
    }
    m_heldBytes -= context.m_payload.capacity();
    context.m_payload.release();
    context.m_inProgress = false;
    context.m_bytesReceived = 0;
    --m_unfinished;
}

RtmpChunkContext& RtmpInChunkifier::getChunkContext(uint32_t chunkStreamId)
{
    // The cache and m_current keep pointers into m_contexts, whose entries are never erased in
    // this code.
    const bool small = chunkStreamId < m_contextOfSmallId.size();
    if (small && m_contextOfSmallId[chunkStreamId]) {
        return *m_contextOfSmallId[chunkStreamId];
    }
    RtmpChunkContext& context =
        m_contexts.try_emplace(chunkStreamId, static_cast<int32_t>(chunkStreamId)).first->second;
    if (small) {
        m_contextOfSmallId[chunkStreamId] = &context;
    }
    return context;
}

void RtmpInChunkifier::discardMessage(uint32_t chunkStreamId)
{
    // Uses find, so an abort for an unknown id creates no context.
    auto found = m_contexts.find(chunkStreamId);
    if (found == m_contexts.end() || !found->second.m_inProgress) {
        return;
    }
    const bool midChunk = m_state != StateStart && m_state != StateBetweenChunks;
    if (midChunk && m_current == &found->second) {
        // Only between chunks can a message be dropped without losing the chunk framing.
        SDK_ASSERT_FAILED();
        return;
    }
    SDK_LOG(NsCommon::LogDetail, "[Protocol Chunkifier]: Unfinished message on chunk stream %u aborted by the peer",
            chunkStreamId);
    dropMessage(found->second);
}

void RtmpInChunkifier::discardAllMessages()
{
    for (auto& [id, context] : m_contexts) {
        dropMessage(context);
    }
}

void RtmpInChunkifier::refuse()
{
    // RtmpChunkifier::push catches this code and closes the input with its over-limit reason.
    throw Exception(kInputRefused);
}
