/*
 * Joins an outgoing chunk writer and an incoming chunk reader. Received bytes become messages for
 * the sink, and messages from the pump become outgoing chunks. makeRtmpChunkifier constructs the
 * object and then calls initialise, which creates both halves; on out-of-memory they stay null,
 * and push and fetch then return without work. Control messages and peer events change either
 * side's chunk size. Unreadable or over-limit input closes the input once, drops all unfinished
 * messages and fires Disconnected.
 */
#include "RtmpChunkifier.h"

#include "rtmp/Exception.h"
#include "rtmp/Logger.h"

#include <new>

RtmpChunkifier::RtmpChunkifier(uint64_t incomingMemoryBudget, unsigned maxUnfinishedChunkStreams)
    : m_incomingMemoryBudget(incomingMemoryBudget), m_maxUnfinishedChunkStreams(maxUnfinishedChunkStreams)
{
}

void RtmpChunkifier::initialise()
{
    // Failures are asserted and logged, not rethrown, so m_writer can exist while m_reader is
    // still null.
    try {
        m_writer = std::make_unique<RtmpOutChunkifier>();
        if (!m_writer->hasOwner()) {
            m_writer->setOwner(this);
        }
        m_reader = std::make_unique<RtmpInChunkifier>(m_incomingMemoryBudget, m_maxUnfinishedChunkStreams);
    } catch (const std::bad_alloc&) {
        SDK_ASSERT_FAILED();
        SDK_LOG(NsCommon::LogError, "[Protocol Chunkifier]: Out of memory");
    } catch (const char*) {
        SDK_ASSERT_FAILED();
        SDK_LOG(NsCommon::LogError, "[Protocol Chunkifier]: Out of memory");
    }
}

std::shared_ptr<RtmpChunkifier> makeRtmpChunkifier(uint64_t incomingMemoryBudget, unsigned maxUnfinishedChunkStreams)
{
    auto chunkifier = std::make_shared<RtmpChunkifier>(incomingMemoryBudget, maxUnfinishedChunkStreams);
    chunkifier->initialise();
    return chunkifier;
}

std::shared_ptr<IChunkifier> createRtmpChunkifier()
{
    // Relies on makeRtmpChunkifier's default arguments for the memory budget and the limit on
    // unfinished chunk streams.
    return makeRtmpChunkifier();
}

void RtmpChunkifier::queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id)
{
    NsCommon::answerQuery<NsCommon::Offer<IEventSource, IID_IEventSource>,
                          NsCommon::Offer<IEventObserver, IID_IEventObserver>,
                          NsCommon::Offer<IBytesPump, IID_IBytesPump>,
                          NsCommon::Offer<IBytesSink, IID_IBytesSink>,
                          NsCommon::Offer<IChunkifier, IID_IChunkifier>>(result, id, this);
}

void RtmpChunkifier::push(std::shared_ptr<IByteBuffer> bytes)
{
    if (!bytes || bytes->getSize() == 0) {
        return;
    }
    if (m_inputClosed.load()) {
        SDK_LOG(NsCommon::LogDetail, "[Protocol Chunkifier]: Input closed; %u received bytes dropped", bytes->getSize());
        return;
    }
    if (!m_reader) {
        return;
    }
    ByteCursor cursor(bytes, 0);
    // The closed flag is checked again after each message because delivering one can close the
    // input; the rest of the buffer is then left unparsed.
    while (!cursor.atEnd() && !m_inputClosed.load()) {
        std::shared_ptr<IMessage> message;
        try {
            message = m_reader->parse(cursor);
        } catch (const Exception& error) {
            // kInputRefused is the reader's limit error. Any parse exception closes the input,
            // because the position in the chunk framing is lost.
            closeInput(error.getCode() == kInputRefused ? "the peer's chunk stream exceeds the reader's limits"
                                                        : "the peer's chunk stream cannot be read");
            return;
        } catch (const char*) {
            closeInput("no memory for an incoming message");
            return;
        } catch (const std::bad_alloc&) {
            closeInput("no memory for an incoming message");
            return;
        }
        if (message) {
            bool stop = false;
            deliver(message, stop);
            if (stop) {
                return;
            }
        }
    }
}

void RtmpChunkifier::deliver(const std::shared_ptr<IMessage>& message, bool& stop)
{
    auto sink = m_sink.lock();
    if (!sink) {
        SDK_LOG(NsCommon::LogError, "[Protocol Chunkifier]: Message sink is not alive");
        // A missing sink ends this push but leaves the input open, so later pushes are still
        // parsed.
        stop = true;
        return;
    }
    try {
        sink->PushMessage(message);
    } catch (...) {
        // The rest of the received bytes is lost with the exception, so the chunk stream cannot
        // be followed any further.
        closeInput("the message sink failed on an incoming message");
        // The input is closed before rethrowing, so the caller sees the sink's error and later
        // pushes are dropped.
        throw;
    }
}

std::shared_ptr<IByteBuffer> RtmpChunkifier::fetch()
{
    if (m_writer) {
        m_writer->discardPendingStreams();
    }
    if (m_pump.expired()) {
        SDK_LOG(NsCommon::LogError, "[Protocol Chunkifier]: Message pump is not alive");
        return nullptr;
    }
    auto pump = m_pump.lock();
    if (!pump) {
        SDK_LOG(NsCommon::LogError, "[Protocol Chunkifier]: Message pump not found");
        return nullptr;
    }
    if (!m_writer) {
        return nullptr;
    }
    std::shared_ptr<IMessage> dropped;
    for (;;) {
        auto message = pump->fetch();
        // If the pump hands back the same refused message object again, the loop ends instead of
        // retrying it forever.
        if (!message || message == dropped) {
            return nullptr;
        }
        bool controlDone = false;
        unsigned newChunkSize = 0; // the writer changes its chunk size itself
        auto chunk = m_writer->nextChunk(message, controlDone, newChunkSize);
        if (!chunk) {
            // Refused by the writer and marked written: the pump drops it on the next fetch.
            dropped = message;
            continue;
        }
        // afterControlMessage runs only after nextChunk has produced this chunk, so a new outgoing
        // chunk size applies to the chunks after it.
        if (controlDone) {
            afterControlMessage(message);
        }
        return chunk;
    }
}

void RtmpChunkifier::afterControlMessage(const std::shared_ptr<IMessage>& message)
{
    switch (static_cast<uint8_t>(getPropertyValue<char>(message, PropMessageType))) {
    case SetChunkSize: {
        // Without a valid four-byte size the message changes nothing on this side.
        auto payload = message->getPayload();
        // A payload shorter than four bytes yields size 0, which fails isValidChunkSize and only
        // asserts.
        const unsigned size = payload && payload->getSize() >= 4 ? getPropertyValue<unsigned>(message, PropChunkSize) : 0;
        if (isValidChunkSize(size)) {
            m_writer->setChunkSize(size);
        } else {
            SDK_ASSERT_FAILED();
        }
        break;
    }
    case Acknowledgement: fireEvent(AckSent, nullptr); break;
    default: break;
    }
}

void RtmpChunkifier::OnEvent(EEventId id, std::string, std::shared_ptr<IPropertySheet> properties)
{
    SDK_LOG(NsCommon::LogDetail, "[RTMP Chunkifier]: Received event %s", GetEventString(id));
    switch (id) {
    case ChangeInChunkSize: {
        if (!properties) {
            SDK_ASSERT_FAILED();
            return;
        }
        // The peer's new size governs incoming chunks. An invalid size closes the input rather
        // than reading further with a framing that cannot be trusted.
        const unsigned size = getPropertyValue<unsigned>(properties, PropChunkSize);
        if (!isValidChunkSize(size)) {
            SDK_LOG(NsCommon::LogError, "[Protocol Chunkifier]: The peer set the invalid chunk size %u", size);
            closeInput("invalid incoming chunk size");
        } else if (m_reader) {
            m_reader->setChunkSize(size);
        }
        break;
    }
    case AbortChunkStream: fireEvent(SendAbortMessage, properties); break;
    case DiscardStream:
        // The peer's Abort: its unfinished message on that chunk stream is dropped. Our own
        // outgoing chunk streams are not concerned.
        if (!properties) {
            SDK_ASSERT_FAILED();
            return;
        }
        if (m_reader) {
            m_reader->discardMessage(getPropertyValue<unsigned>(properties, PropAbortChunkStreamId));
        }
        break;
    default: break;
    }
}

void RtmpChunkifier::closeInput(const char* reason)
{
    // The atomic exchange makes a second call return here without logging or firing Disconnected
    // again.
    if (m_inputClosed.exchange(true)) {
        return;
    }
    SDK_LOG(NsCommon::LogError, "[Protocol Chunkifier]: Closing the connection: %s", reason);
    if (m_reader) {
        m_reader->discardAllMessages();
    }
    fireEvent(Disconnected, nullptr);
}
