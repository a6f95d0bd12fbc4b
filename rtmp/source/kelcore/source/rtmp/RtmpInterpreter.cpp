/*
 * Interprets incoming RTMP messages and produces outgoing control messages. PushMessage splits
 * traffic: protocol control messages are parsed here, with their big-endian fields read through
 * PayloadReader and turned into events for observers, and every other message goes to the sink
 * registered for its message stream id. Outgoing control messages come from OnEvent and
 * sendUserControlEvent. payloadOf builds their payloads, and queue hands them to the scheduler,
 * where roomForControlMessage bounds how many may wait. m_pMutex guards the sink table and the
 * scheduler pointer, and m_notReadingMutex guards the peer-not-reading state that the room checks
 * share.
 */
#include "RtmpInterpreter.h"

#include "rtmp/Exception.h"
#include "rtmp/Logger.h"
#include "rtmp/NetworkIO.h"
#include "rtmp/Platform.h"
#include "rtmp/ProtocolManager.h"

#include <chrono>
#include <exception>

namespace {

// Largest chunk size accepted from the peer; a SetChunkSize above it is logged as invalid.
constexpr uint32_t kLargestChunkSize = 0x7FFFFFFFu;
// Number of pending control messages at which queue stops adding freely and starts waiting,
// dropping or, on an I/O thread, overfilling.
constexpr unsigned kMaxQueuedControlMessages = 256;
// A full queue whose writer sent nothing for this long belongs to a peer that does not read.
constexpr auto kStalledWriter = std::chrono::milliseconds(1000);
// On an I/O thread nothing waits for room: a burst queues past the bound up to this many.
constexpr unsigned kMaxQueuedOnIoThread = 16 * kMaxQueuedControlMessages;

// The payload's bytes as big-endian fields; a payload shorter than the fields read is refused.
class PayloadReader {
public:
    // The payload may be null; has() then reports that no bytes are present.
    explicit PayloadReader(std::shared_ptr<IByteBuffer> payload) : m_payload(std::move(payload)) {}

    // Must be checked before any read, because field() does no bounds check of its own.
    bool has(unsigned bytes) const { return m_payload && m_payload->getSize() >= bytes; }
    uint32_t uint32(unsigned offset) const { return static_cast<uint32_t>(field(offset, 4)); }
    uint16_t uint16(unsigned offset) const { return static_cast<uint16_t>(field(offset, 2)); }
    uint8_t uint8(unsigned offset) const { return static_cast<uint8_t>(field(offset, 1)); }

private:
    // Folds size bytes from offset, most significant first: bytes 00 00 10 00 at offset 0 with
    // size 4 give 4096.
    uint64_t field(unsigned offset, unsigned size) const
    {
        uint64_t value = 0;
        for (unsigned i = 0; i < size; ++i) {
            value = (value << 8) | static_cast<uint8_t>(*m_payload->at(offset + i));
        }
        return value;
    }

    std::shared_ptr<IByteBuffer> m_payload;
};

// Encodes each (value, byte count) pair big-endian, keeping only the low bytes, in order into one
// new buffer: {{0x0102, 2}, {5, 4}} gives the six bytes 01 02 00 00 00 05.
std::shared_ptr<IByteBuffer> payloadOf(std::initializer_list<std::pair<uint32_t, unsigned>> fields)
{
    unsigned size = 0;
    for (const auto& field : fields) {
        size += field.second;
    }
    auto payload = IByteBuffer::Create(size, nullptr);
    unsigned offset = 0;
    for (const auto& [value, bytes] : fields) {
        for (unsigned i = 0; i < bytes; ++i) {
            *payload->at(offset++) = static_cast<char>(value >> (8 * (bytes - 1 - i)));
        }
    }
    return payload;
}

std::shared_ptr<IPropertySheet> sheetWith(EPropertyId id, unsigned value)
{
    auto sheet = createPropertySheet();
    setPropertyValue<unsigned>(sheet, id, value);
    return sheet;
}

} // namespace

const char* GetUserControlEventString(int32_t type)
{
    switch (type) {
    case StreamBegin: return "StreamBegin";
    case StreamEnd: return "StreamEnd";
    case StreamDry: return "StreamDry";
    case SetBufferLen: return "SetBufferLen";
    case StreamIsRecorded: return "StreamIsRecorded";
    case StreamIsLive: return "StreamIsLive";
    case PingRequest: return "PingRequest";
    case PingResponse: return "PingResponse";
    default: return "Undefined";
    }
}

std::shared_ptr<IInterface> createRtmpInterpreter(bool isServer)
{
    return std::static_pointer_cast<IMessageInterpreter>(std::make_shared<RtmpInterpreter>(isServer));
}

RtmpInterpreter::RtmpInterpreter(bool isServer) : m_bIsServer(isServer), m_pMutex(Synchronizer::NewMutex()) {}

void RtmpInterpreter::queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id)
{
    ScopedMutexLock lock(m_pMutex);
    NsCommon::answerQuery<NsCommon::Offer<IEventSource, IID_IEventSource>,
                          NsCommon::Offer<IEventObserver, IID_IEventObserver>,
                          NsCommon::Offer<IMessageSink, IID_IMessageSink>,
                          NsCommon::Offer<IMessageInterpreter, IID_IMessageInterpreter>>(result, id, this);
}

// When m_streamSinks.add refuses the id, this asserts and returns false. Erasing the id from
// m_streamsWithoutSink lets a later drop on it be logged again.
bool RtmpInterpreter::registerStream(int32_t streamId, std::shared_ptr<IMessageSink> sink)
{
    ScopedMutexLock lock(m_pMutex);
    if (!m_streamSinks.add(streamId, sink)) {
        SDK_ASSERT_FAILED();
        return false;
    }
    m_streamsWithoutSink.erase(streamId);
    return true;
}

// Removing an id that was never registered only asserts.
void RtmpInterpreter::unregisterStream(int32_t streamId)
{
    ScopedMutexLock lock(m_pMutex);
    if (!m_streamSinks.remove(streamId)) {
        SDK_ASSERT_FAILED();
    }
}

void RtmpInterpreter::setScheduler(std::shared_ptr<IMessageScheduler> scheduler)
{
    ScopedMutexLock lock(m_pMutex);
    m_pScheduler = std::move(scheduler);
}

// The scheduler pointer is copied under m_pMutex, and the lock is released before the room check.
// A caller waiting there therefore does not block registerStream, route or setScheduler.
void RtmpInterpreter::queue(const std::shared_ptr<IMessage>& message)
{
    std::shared_ptr<IMessageScheduler> scheduler;
    {
        ScopedMutexLock lock(m_pMutex);
        scheduler = m_pScheduler;
    }
    if (!scheduler || !message) {
        SDK_LOG(NsCommon::LogError, "[RTMPMsg Interpreter]: No scheduler for a control message");
        return;
    }
    if (!roomForControlMessage(*scheduler)) {
        return;
    }
    scheduler->schedule(message, 0, PriorityControl);
}

// Returns whether one more control message may be queued. While the peer is marked as not reading,
// a full queue refuses and a queue with room accepts. Otherwise a full queue on a network I/O
// thread goes to roomWithoutWaiting. Any other caller sleeps in steps of 1 until the count drops
// below kMaxQueuedControlMessages, and it refuses only when the count stops falling for
// kStalledWriter.
bool RtmpInterpreter::roomForControlMessage(IMessageScheduler& scheduler)
{
    // A peer that sends pings or window changes but does not read our answers must not make them
    // pile up without end. A burst from a peer that reads fills the queue too, faster than the
    // writer empties it: while the writer makes progress the caller waits for room. Answers are
    // dropped only once the writer has stalled; the episode ends when the queue has had room
    // for as long again.
    using Clock = std::chrono::steady_clock;
    unsigned pending = scheduler.getPendingCount(0);
    {
        std::lock_guard<std::mutex> lock(m_notReadingMutex);
        if (m_bPeerNotReading) {
            if (pending >= kMaxQueuedControlMessages) {
                // Any full moment restarts the room period, so the mark clears only after an
                // unbroken stretch with room.
                m_roomSince.reset();
                return false;
            }
            if (!m_roomSince) {
                m_roomSince = Clock::now();
            } else if (Clock::now() - *m_roomSince >= kStalledWriter) {
                m_bPeerNotReading = false;
                m_roomSince.reset();
            }
            return true;
        }
    }
    // Sleeping here would stop the very writer that must empty the queue.
    if (pending >= kMaxQueuedControlMessages && onNetworkIOThread()) {
        return roomWithoutWaiting(scheduler, pending);
    }
    auto lastProgress = Clock::now();
    while (pending >= kMaxQueuedControlMessages) {
        if (Clock::now() - lastProgress >= kStalledWriter) {
            markPeerNotReading();
            return false;
        }
        // The nudge to the writer; its result is not needed.
        scheduler.hasPending();
        Platform::Sleep(1);
        const unsigned now = scheduler.getPendingCount(0);
        // Only a drop in the count counts as progress; a count that stays level or grows lets the
        // stall clock run.
        if (now < pending) {
            lastProgress = Clock::now();
        }
        pending = now;
    }
    return true;
}

// m_lastProgress keeps the progress time across calls, because each call queues one answer and
// returns. The first full call starts the clock, and later calls restart it only when the nudge
// lowered the count the caller saw. A call accepts while fewer than 16 x 256 are left and the last
// drop is within kStalledWriter. Otherwise it marks the peer and refuses.
bool RtmpInterpreter::roomWithoutWaiting(IMessageScheduler& scheduler, unsigned pending)
{
    // The writer runs on this very thread: the nudge sends what the socket takes by now. Past
    // the bound answers are queued while that sends some of them now and then.
    using Clock = std::chrono::steady_clock;
    scheduler.hasPending();
    const unsigned left = scheduler.getPendingCount(0);
    const auto now = Clock::now();
    {
        std::lock_guard<std::mutex> lock(m_notReadingMutex);
        if (left < kMaxQueuedControlMessages) {
            m_lastProgress.reset();
            return true;
        }
        if (!m_lastProgress || left < pending) {
            m_lastProgress = now;
        }
        if (left < kMaxQueuedOnIoThread && now - *m_lastProgress < kStalledWriter) {
            return true;
        }
        m_lastProgress.reset();
    }
    markPeerNotReading();
    return false;
}

// Logs only on the transition, so a long stall produces a single line.
void RtmpInterpreter::markPeerNotReading()
{
    std::lock_guard<std::mutex> lock(m_notReadingMutex);
    if (!m_bPeerNotReading) {
        m_bPeerNotReading = true;
        SDK_LOG(NsCommon::LogError, "[RTMPMsg Interpreter]: Dropping control messages: the peer is not reading");
    }
}

// Builds a protocol message on message stream 0 with timestamp 0 and the payload's size as its
// length, so payload must not be null. registerRtmpProtocols runs before CreateProtocolMessage is
// asked for ProtocolRtmp.
void RtmpInterpreter::queueControl(uint8_t type, const std::shared_ptr<IByteBuffer>& payload)
{
    registerRtmpProtocols();
    auto sheet = createPropertySheet();
    setPropertyValue<char>(sheet, PropMessageType, static_cast<char>(type));
    setPropertyValue<int>(sheet, PropMessageStreamId, 0);
    setPropertyValue<int>(sheet, PropTimestamp, 0);
    setPropertyValue<std::shared_ptr<IByteBuffer>>(sheet, PropPayload, payload);
    setPropertyValue<unsigned>(sheet, PropMessageLength, payload->getSize());
    queue(ProtocolManager::CreateProtocolMessage(ProtocolRtmp, sheet));
}

// The payload is the 2-byte event type followed by the 4-byte stream id, both big-endian. A null
// event sends nothing.
void RtmpInterpreter::sendUserControlEvent(int32_t streamId, std::shared_ptr<IPropertySheet> event)
{
    if (!event) {
        return;
    }
    const auto type = getPropertyValue<EUserControlEventType>(event, PropUserControlEvent);
    queueControl(UserControl, payloadOf({{static_cast<uint32_t>(type), 2}, {static_cast<uint32_t>(streamId), 4}}));
}

// Exceptions of the three caught kinds are logged and go no further, so one bad message does not
// stop the caller.
void RtmpInterpreter::PushMessage(std::shared_ptr<IMessage> message)
{
    if (!message) {
        return;
    }
    try {
        const uint8_t type = messageTypeOf(message);
        if (isProtocolControlMessage(type)) {
            handleControl(type, message);
        } else {
            route(message);
        }
    } catch (Exception& e) {
        SDK_LOG(NsCommon::LogError, "[RTMPMsg Interpreter]: Exception in PushMessage %d", e.getCode());
    } catch (const char* text) {
        SDK_LOG(NsCommon::LogError, "[RTMPMsg Interpreter]: Exception in PushMessage %s", text);
    } catch (std::exception& e) {
        SDK_LOG(NsCommon::LogError, "[RTMPMsg Interpreter]: Exception in PushMessage %s", e.what());
    }
}

// m_streamsWithoutSink remembers drops per stream id. Its insert returns true only the first time,
// so each id logs once until registerStream clears it. The sink is called outside the lock.
void RtmpInterpreter::route(const std::shared_ptr<IMessage>& message)
{
    const auto streamId = static_cast<int32_t>(messageStreamIdOf(message));
    std::shared_ptr<IMessageSink> sink;
    bool firstDropped = false;
    {
        ScopedMutexLock lock(m_pMutex);
        sink = m_streamSinks.find(streamId);
        if (!sink) {
            firstDropped = m_streamsWithoutSink.insert(streamId).second;
        }
    }
    if (!sink) {
        // A peer may go on sending on a stream that was removed: one line, not one per message.
        if (firstDropped) {
            SDK_LOG(NsCommon::LogError, "[RTMPMsg Interpreter]: Message sink not found");
        }
        return;
    }
    sink->PushMessage(message);
}

void RtmpInterpreter::handleControl(uint8_t type, const std::shared_ptr<IMessage>& message)
{
    const auto payload = message->getPayload();
    const PayloadReader reader(payload);
    // Minimum bytes for each protocol control type, matching the fields the cases below read: four
    // for a 32-bit field, two for the user control event type, and five for a bandwidth plus its
    // limit type.
    static constexpr unsigned kMinimumPayload[] = {0, 4, 4, 4, 2, 4, 5};
    if (!reader.has(kMinimumPayload[type])) {
        SDK_LOG(NsCommon::LogError, "[RTMPMsg Interpreter]: Dropping protocol message %u with a short payload",
                static_cast<unsigned>(type));
        return;
    }
    switch (type) {
    case SetChunkSize: {
        // A size of 0 or above 0x7FFFFFFF makes the chunk layer close the connection.
        const uint32_t size = reader.uint32(0);
        // The event fires even for an out-of-range size; the check below only logs.
        fireEvent(ChangeInChunkSize, sheetWith(PropChunkSize, size));
        SDK_LOG(NsCommon::LogTrace, "[RTMPMsg Interpreter]: Received Protocol Message SetChunkSize(chunk size %u)",
                size);
        if (size == 0 || size > kLargestChunkSize) {
            SDK_LOG(NsCommon::LogError, "[RTMPMsg Interpreter]: Invalid chunk size %u from the peer", size);
        }
        break;
    }
    case Abort:
        fireEvent(DiscardStream, sheetWith(PropAbortChunkStreamId, reader.uint32(0)));
        SDK_LOG(NsCommon::LogTrace, "[RTMPMsg Interpreter]: Received Protocol Message Abort");
        break;
    case Acknowledgement: {
        auto sheet = createPropertySheet();
        // The raw payload is passed on, and the observer reads the sequence number from it.
        setPropertyValue<std::shared_ptr<IByteBuffer>>(sheet, PropPayload, payload);
        fireEvent(WindowsAckReceived, sheet);
        SDK_LOG(NsCommon::LogTrace, "[RTMPMsg Interpreter]: Received Protocol Message AckChunk");
        break;
    }
    case UserControl: handleUserControl(message, payload); break;
    case WindowAcknowledgementSize: {
        const uint32_t window = reader.uint32(0);
        // A zero window is not passed on, so observers keep the previous one.
        if (window == 0) {
            SDK_LOG(NsCommon::LogError, "[RTMPMsg Interpreter]: Ignoring a window acknowledgement size of 0");
            break;
        }
        fireEvent(SetWindowSize, sheetWith(PropWindowAckSize, window));
        SDK_LOG(NsCommon::LogTrace, "[RTMPMsg Interpreter]: Received Protocol Message WindowAckSize");
        break;
    }
    case SetPeerBandwidth: {
        auto sheet = sheetWith(PropPeerBandwidth, reader.uint32(0));
        // Byte 4, after the 32-bit bandwidth, holds the limit type.
        setPropertyValue<unsigned char>(sheet, PropBandwidthLimitType, reader.uint8(4));
        fireEvent(SetDownStreamBandwidth, sheet);
        SDK_LOG(NsCommon::LogTrace, "[RTMPMsg Interpreter]: Received Protocol Message PeerBandwidth");
        break;
    }
    default: break;
    }
}

// handleControl has already checked for the 2 bytes of the event type. PingRequest also needs its
// 4-byte timestamp, hence the 6-byte check below.
void RtmpInterpreter::handleUserControl(const std::shared_ptr<IMessage>& message,
                                        const std::shared_ptr<IByteBuffer>& payload)
{
    const PayloadReader reader(payload);
    const uint16_t type = reader.uint16(0);
    SDK_LOG(NsCommon::LogTrace, "[RTMPMsg Interpreter]: Received Protocol Message UserControl(Event %s)",
            GetUserControlEventString(type));
    switch (type) {
    case SetBufferLen: fireEvent(DataReady, nullptr); break;
    case PingRequest:
        if (!reader.has(6)) {
            SDK_LOG(NsCommon::LogError, "[RTMPMsg Interpreter]: Dropping a short PingRequest");
            break;
        }
        // Answered at once: the request itself, turned into a response carrying the peer's time.
        *payload->at(0) = 0x00;
        *payload->at(1) = 0x07;
        queue(message);
        break;
    case PingResponse: fireEvent(ReceivedPingResponse, nullptr); break;
    default: break; // stream begin, end, dry, recorded, live and unknown events need nothing here
    }
}

// Turns observed events into outgoing control messages. A missing property sheet sends nothing,
// and an Exception raised while reading a property is logged rather than passed on.
void RtmpInterpreter::OnEvent(EEventId id, std::string, std::shared_ptr<IPropertySheet> properties)
{
    SDK_LOG(NsCommon::LogDetail, "[RTMPMsg Interpreter]: Received event %s", GetEventString(id));
    if (!properties) {
        return;
    }
    try {
        switch (id) {
        case ChangeOutChunkSize:
            queueControl(SetChunkSize, payloadOf({{getPropertyValue<unsigned>(properties, PropChunkSize), 4}}));
            break;
        case SendAbortMessage:
            queueControl(Abort, payloadOf({{getPropertyValue<unsigned>(properties, PropAbortChunkStreamId), 4}}));
            break;
        case SendWindowAcknowledgement:
            queueControl(Acknowledgement, payloadOf({{getPropertyValue<unsigned>(properties, PropAckSequenceNumber), 4}}));
            break;
        case SetPeerWindowSize:
            queueControl(WindowAcknowledgementSize,
                         payloadOf({{getPropertyValue<unsigned>(properties, PropWindowAckSize), 4}}));
            break;
        case SetPeerDownStreamBandwidth:
            queueControl(SetPeerBandwidth,
                         payloadOf({{getPropertyValue<unsigned>(properties, PropAnnouncedBandwidth), 4},
                                    {getPropertyValue<unsigned char>(properties, PropBandwidthLimitType), 1}}));
            break;
        case SendUserControlSetBufferLength:
            // Only the client side sends a buffer length. The payload is the event type, stream id
            // and buffer length, 2 + 4 + 4 = 10 bytes.
            if (!m_bIsServer) {
                queueControl(UserControl, payloadOf({{SetBufferLen, 2},
                                                     {getPropertyValue<unsigned>(properties, PropMessageStreamId), 4},
                                                     {getPropertyValue<unsigned>(properties, PropBufferLength), 4}}));
            }
            break;
        case SendUserControlPingRequest:
            // Only the server side sends pings: the 2-byte event type plus the 4-byte ping time.
            if (m_bIsServer) {
                queueControl(UserControl,
                             payloadOf({{PingRequest, 2}, {getPropertyValue<unsigned>(properties, PropPingTime), 4}}));
            }
            break;
        default: break;
        }
    } catch (Exception& e) {
        SDK_LOG(NsCommon::LogError, "[RTMPMsg Interpreter]: Exception in OnEvent %d", e.getCode());
    }
}
