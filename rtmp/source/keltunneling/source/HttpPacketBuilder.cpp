/*
 * Turns HTTP bytes that arrive in arbitrary pieces into one property sheet per complete message,
 * queued for PopPacket in arrival order. Append drives a three-state machine (start line, headers,
 * body), and each step parses from the current offset with the NsHttp parsers. A step that must
 * wait copies the unparsed tail into m_pending, which is joined to the next chunk. In the body
 * state m_pending gathers body bytes until PropContentLength is reached. The sheet then gets its
 * payload and is queued, and Reset starts the next message. Start and header bytes per message are
 * counted against NsHttp::kMaxHeaderLength, and going past it throws.
 */
#include "HttpPacketBuilder.h"

#include "SheetAccess.h"

#include "rtmp/Exception.h"
#include "rtmp/HttpMessage.h"
#include "rtmp/Logger.h"
#include "rtmp/Platform.h"

#include <algorithm>

namespace NsKelTunneling {

void HttpPacketBuilder::queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id)
{
    NsCommon::answerQuery<NsCommon::Offer<IHttpPacketBuilder, IID_IHttpPacketBuilder>>(result, id, this);
}

bool HttpPacketBuilder::HasPacket()
{
    return !m_queue.empty();
}

// Messages come out first in, first out; null when none is queued.
std::shared_ptr<IPropertySheet> HttpPacketBuilder::PopPacket()
{
    if (m_queue.empty()) {
        return nullptr;
    }
    auto message = std::move(m_queue.front());
    m_queue.pop_front();
    return message;
}

// Queued messages are kept; only the message in progress is dropped.
void HttpPacketBuilder::Reset()
{
    m_state = EState::StartLine;
    m_current.reset();
    m_pending.reset();
    m_collected = 0;
    m_headerBytes = 0;
}

void HttpPacketBuilder::Append(std::shared_ptr<IByteBuffer> bytes, int kind)
{
    // Null or empty input changes nothing.
    if (!bytes || bytes->getSize() == 0) {
        return;
    }
    std::shared_ptr<IByteBuffer> input = std::move(bytes);
    // Only outside the body state does m_pending hold a line rest; in the body state it holds
    // collected body bytes and must not be put in front.
    if (m_pending && m_state != EState::Body) {
        // The held rest of a line comes first; the new chunks join it without a copy.
        m_pending->append(input);
        input = std::move(m_pending);
    }
    unsigned used = 0;
    // One chunk may end one message and start the next; each step either advances used or returns.
    while (used < input->getSize()) {
        switch (m_state) {
        case EState::StartLine:
            if (!parseStartLine(input, used, kind)) {
                return;
            }
            break;
        case EState::Headers:
            if (!parseHeaders(input, used)) {
                return;
            }
            break;
        case EState::Body:
            collectBody(input, used);
            break;
        }
    }
}

bool HttpPacketBuilder::parseStartLine(const std::shared_ptr<IByteBuffer>& input, unsigned& used, int kind)
{
    // The sheet is made once per message, so a start line split over pieces keeps the arrival time
    // of its first piece.
    if (!m_current) {
        m_current = createPropertySheet();
        setPropertyValue<unsigned>(m_current, PropArrivalTime, Platform::GetTime());
        m_headerBytes = 0;
    }
    auto rest = input->view(used, kWholeBuffer);
    unsigned length = 0;
    // Any other kind leaves length 0, so the bytes are held and never parsed.
    if (kind == Requests) {
        length = NsHttp::ProcessRequestLine(rest, m_current);
    } else if (kind == Replies) {
        length = NsHttp::ProcessStatusLine(rest, m_current);
    }
    // Zero means the line is not complete yet; malformed lines throw inside the parsers.
    if (length == 0) {
        holdRest(input, used);
        return false;
    }
    countHeaderBytes(length);
    used += length;
    m_state = EState::Headers;
    return true;
}

bool HttpPacketBuilder::parseHeaders(const std::shared_ptr<IByteBuffer>& input, unsigned& used)
{
    // ProcessHeaders consumes complete lines only; lines already read stay on m_current while the
    // partial rest is held.
    const unsigned length = NsHttp::ProcessHeaders(input->view(used, kWholeBuffer), m_current);
    countHeaderBytes(length);
    used += length;
    if (!optionalValue<bool>(m_current, PropHeadersComplete).value_or(false)) {
        holdRest(input, used);
        return false;
    }
    m_state = EState::Body;
    m_collected = 0;
    // From here m_pending gathers body bytes, so it must start empty.
    m_pending.reset();
    // A message without a body is complete at once.
    completeWhenCollected();
    return true;
}

void HttpPacketBuilder::collectBody(const std::shared_ptr<IByteBuffer>& input, unsigned& used)
{
    const unsigned length = optionalValue<unsigned>(m_current, PropContentLength).value_or(0);
    // Takes only what this body still lacks: length 100, 60 collected, 70 bytes left takes 40 and
    // leaves 30 for the next start line.
    const unsigned count = std::min(length - m_collected, input->getSize() - used);
    auto piece = copyOf(input, used, count);
    if (m_pending) {
        m_pending->append(piece);
    } else {
        m_pending = std::move(piece);
    }
    m_collected += count;
    used += count;
    completeWhenCollected();
}

void HttpPacketBuilder::completeWhenCollected()
{
    const unsigned length = optionalValue<unsigned>(m_current, PropContentLength).value_or(0);
    if (m_collected > length) {
        SDK_ASSERT_FAILED();
    }
    if (m_collected < length) {
        return;
    }
    // A message without body still gets an empty buffer, so every queued sheet carries
    // PropPayload.
    setPropertyValue<std::shared_ptr<IByteBuffer>>(m_current, PropPayload,
                                                   m_pending ? m_pending : IByteBuffer::Create(0, nullptr));
    m_queue.push_back(std::move(m_current));
    Reset();
}

void HttpPacketBuilder::holdRest(const std::shared_ptr<IByteBuffer>& input, unsigned used)
{
    // The caller returns right after, so this copy is the only place the rest of the chunk lives.
    m_pending = copyOf(input, used, input->getSize() - used);
}

void HttpPacketBuilder::countHeaderBytes(unsigned count)
{
    m_headerBytes += count;
    // The count spans all pieces of one message and is cleared when a new message starts; the
    // throw leaves the builder mid-message, and the listener then closes the connection.
    if (m_headerBytes > NsHttp::kMaxHeaderLength) {
        SDK_LOG(NsCommon::LogError, "[HTTP Packet Builder]: Header longer than %u bytes", NsHttp::kMaxHeaderLength);
        throw Exception(NsCommon::kErrorHttpRefused);
    }
}

} // namespace NsKelTunneling

std::shared_ptr<IHttpPacketBuilder> createHttpPacketBuilder()
{
    return std::make_shared<NsKelTunneling::HttpPacketBuilder>();
}
