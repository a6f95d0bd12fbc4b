/*
 * Runs the RTMP connection layer between the transport and the chunk layer. push takes received
 * bytes through a handshake state machine (version byte, peer block, peer's reply) and then hands
 * data to the upper sink. fetch produces the outgoing handshake flights and then data from the
 * upper pump. m_iPushState and m_iFetchState advance in step under m_pMutex: fetch sends its reply
 * only once push holds the peer block, and data flows only when both states reach 3. Byte counts,
 * acknowledgement window, bandwidth, throttle and ping state share m_flowMutex.
 */
#include "RtmpProtocolController.h"

#include "rtmp/Exception.h"
#include "rtmp/Logger.h"
#include "rtmp/Platform.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace {

// Floor for any bandwidth set through setPeerBandwidth.
constexpr uint32_t kMinimumBandwidth = 1000;
constexpr uint32_t kDefaultBandwidth = 2500000;
constexpr uint8_t kDynamicLimit = 2;
// Received byte count above which an acknowledgement restarts the count.
constexpr uint32_t kRolloverThreshold = 0xEFFFFFFFu;

std::shared_ptr<IByteBuffer> bufferOf(const NsHandshake::Bytes& bytes)
{
    auto buffer = IByteBuffer::Create(static_cast<unsigned>(bytes.size()), nullptr);
    buffer->write(reinterpret_cast<const char*>(bytes.data()), static_cast<unsigned>(bytes.size()));
    return buffer;
}

NsHandshake::Bytes bytesOf(const std::shared_ptr<IByteBuffer>& buffer)
{
    NsHandshake::Bytes bytes(buffer->getSize());
    buffer->read(reinterpret_cast<char*>(bytes.data()), static_cast<unsigned>(bytes.size()));
    return bytes;
}

std::shared_ptr<IPropertySheet> sheetWith(EPropertyId id, unsigned value)
{
    auto sheet = createPropertySheet();
    setPropertyValue<unsigned>(sheet, id, value);
    return sheet;
}

} // namespace

// Clock backed by Platform::GetTime; the constructor accepts any ControllerClock.
ControllerClock ControllerClock::system()
{
    return ControllerClock{[] { return Platform::GetTime(); }};
}

std::shared_ptr<IInterface> createRtmpProtocolController(bool isServer)
{
    auto controller = std::make_shared<RtmpProtocolController>(isServer, ControllerClock::system());
    return std::static_pointer_cast<IProtocolController>(controller);
}

RtmpProtocolController::RtmpProtocolController(bool isServer, ControllerClock clock)
    : m_bIsServer(isServer),
      m_clock(std::move(clock)),
      m_pMutex(Synchronizer::NewMutex()),
      m_pPeerBlock(IByteBuffer::Create(0, nullptr)),
      m_pPeerReply(IByteBuffer::Create(0, nullptr))
{
}

void RtmpProtocolController::queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id)
{
    NsCommon::answerQuery<NsCommon::Offer<IEventSource, IID_IEventSource>,
                          NsCommon::Offer<IEventObserver, IID_IEventObserver>,
                          NsCommon::Offer<IBytesPump, IID_IBytesPump>,
                          NsCommon::Offer<IBytesSink, IID_IBytesSink>,
                          NsCommon::Offer<IProtocolController, IID_IProtocolController>>(result, id, this);
}

void RtmpProtocolController::notifyDataReady()
{
    fireEmpty(DataReady);
}

void RtmpProtocolController::setBytesPump(std::shared_ptr<IBytesPump> pump)
{
    m_pUpperPump = pump;
}

void RtmpProtocolController::setBytesSink(std::shared_ptr<IBytesSink> sink)
{
    m_pUpperSink = sink;
}

void RtmpProtocolController::fireEmpty(EEventId id)
{
    fireEvent(id, nullptr);
}

// Moves bytes from the front of bytes into block until block holds kBlockSize, and never more. A
// block missing 100 bytes that is offered 300 takes 100 and leaves 200 for the next state. The
// piece is freed if read throws, and it is consumed only after it has been appended.
void RtmpProtocolController::collect(std::shared_ptr<IByteBuffer>& block, const std::shared_ptr<IByteBuffer>& bytes)
{
    const unsigned missing = NsHandshake::kBlockSize - block->getSize();
    const unsigned taken = std::min(missing, bytes->getSize());
    if (taken == 0) {
        return;
    }
    char* piece = static_cast<char*>(MemoryManager::New(taken));
    try {
        bytes->read(piece, taken);
    } catch (...) {
        std::free(piece);
        throw;
    }
    block->appendChunk(piece, taken);
    bytes->consume(taken);
}

// Bytes can arrive split anywhere, and one call may carry the version byte, part of the peer block
// and more. Each state below therefore runs in turn on what the previous one left. After the
// version has been refused, every later call is ignored.
void RtmpProtocolController::push(std::shared_ptr<IByteBuffer> received)
{
    if (!received || m_bPeerVersionRefused.load()) {
        return;
    }
    try {
        // Handshake bytes are taken from the front; a view from the transport is copied once so
        // that what is left can be consumed.
        std::shared_ptr<IByteBuffer> bytes = received;
        if (m_iPushState.load() < 3 && !bytes->isRoot()) {
            char* copy = bytes->detach();
            bytes = IByteBuffer::Create(received->getSize(), copy);
        }

        if (m_iPushState.load() == 0 && bytes->getSize() > 0) {
            const auto version = static_cast<uint8_t>(*bytes->at(0));
            if (version != NsHandshake::kRtmpVersion) {
                // What follows a foreign version byte is no RTMP: the attempt fails here.
                SDK_LOG(NsCommon::LogError, "[Protocol Controller]: The peer's handshake version %u is not supported",
                        static_cast<unsigned>(version));
                m_bPeerVersionRefused = true;
                fireEmpty(ConnectFailed);
                return;
            }
            ScopedMutexLock lock(m_pMutex);
            m_iPeerVersion = static_cast<int8_t>(*bytes->at(0));
            bytes->consume(1);
            // If nothing has been fetched yet, the writer is woken so that its first fetch sends
            // this side's first flight.
            if (m_iFetchState.load() == 0) {
                fireEmpty(DataReady);
            }
            m_iPushState = 1;
            SDK_LOG(NsCommon::LogTrace, "[Protocol Controller]: Handshake VersionReceived: %u",
                    static_cast<unsigned>(m_iPeerVersion));
        }
        if (m_iPushState.load() == 1 && bytes->getSize() > 0) {
            ScopedMutexLock lock(m_pMutex);
            collect(m_pPeerBlock, bytes);
            if (m_pPeerBlock->getSize() == NsHandshake::kBlockSize) {
                SDK_LOG(NsCommon::LogTrace, "[Protocol Controller]: Handshake PayloadReceived");
                // The peer block becomes the reply that fetch sends in state 1.
                prepareReply();
                m_iPushState = 2;
                fireEmpty(DataReady);
            }
        }
        if (m_iPushState.load() == 2 && bytes->getSize() > 0) {
            collect(m_pPeerReply, bytes);
            if (m_pPeerReply->getSize() == NsHandshake::kBlockSize) {
                SDK_LOG(NsCommon::LogTrace, "[Protocol Controller]: Push HandShakingDone");
                {
                    ScopedMutexLock lock(m_pMutex);
                    m_iPushState = 3;
                }
                fireEmpty(DataReady);
                fireEmpty(ProtocolHandshakeDone);
                std::lock_guard<std::mutex> flow(m_flowMutex);
                // The throttle measures its rate from the end of the handshake.
                m_uLastWriteScheduleTime = m_clock.now();
            }
        }
        if (m_iPushState.load() == 3 && bytes->getSize() > 0) {
            pushData(bytes);
        }
    } catch (Exception& e) {
        SDK_LOG(NsCommon::LogError, "[Protocol Controller]: Exception in push %d", e.getCode());
    } catch (const char* text) {
        SDK_LOG(NsCommon::LogError, "[Protocol Controller]: Exception in push %s", text);
    } catch (std::exception& e) {
        SDK_LOG(NsCommon::LogError, "[Protocol Controller]: Exception in push %s", e.what());
    }
}

// Replaces m_pPeerBlock, which held the peer's block, with the reply built from that block and the
// current time.
void RtmpProtocolController::prepareReply()
{
    const NsHandshake::Bytes reply = NsHandshake::buildReply(bytesOf(m_pPeerBlock), m_clock.now());
    m_pPeerBlock = bufferOf(reply);
}

// Counts received bytes after the sink has taken them, then checks whether an acknowledgement is
// due.
void RtmpProtocolController::pushData(const std::shared_ptr<IByteBuffer>& bytes)
{
    auto sink = m_pUpperSink.lock();
    if (!sink) {
        SDK_LOG(NsCommon::LogError, "[Protocol Controller]: Bytes sink is not alive");
        return;
    }
    const unsigned size = bytes->getSize();
    sink->push(bytes);
    {
        std::lock_guard<std::mutex> flow(m_flowMutex);
        m_uNumBytesReceived += size;
    }
    applyAcknowledgementRule();
}

// The caller holds m_flowMutex. An acknowledgement is due once more than half the window has
// arrived since the last one: with window 1000, last acknowledged 0 and 600 received, the sequence
// is 600. Past kRolloverThreshold the count restarts at the unacknowledged amount. While
// m_bAckPending is set, sendHeld never holds data back.
bool RtmpProtocolController::takeAcknowledgementLocked(uint32_t& sequence)
{
    if (m_uNumBytesReceived - m_uLastAckedBytes <= m_uWindowAckSize / 2) {
        return false;
    }
    if (m_uNumBytesReceived > kRolloverThreshold) {
        m_uNumBytesReceived = m_uNumBytesReceived - m_uLastAckedBytes;
        m_uLastAckedBytes = m_uNumBytesReceived;
        SDK_LOG(NsCommon::LogTrace, "[RtmpProtocolController]: Ack Sequence Rollover. Resetting the sequence "
                                    "counter before sending the ack");
    }
    m_uLastAckedBytes = m_uNumBytesReceived;
    m_bAckPending = true;
    sequence = m_uNumBytesReceived;
    return true;
}

// The event fires outside m_flowMutex.
void RtmpProtocolController::applyAcknowledgementRule()
{
    uint32_t sequence = 0;
    {
        std::lock_guard<std::mutex> flow(m_flowMutex);
        if (!takeAcknowledgementLocked(sequence)) {
            return;
        }
    }
    SDK_LOG(NsCommon::LogTrace, "[RtmpProtocolController]: Sent the ack sequence number: %u", sequence);
    fireEvent(SendWindowAcknowledgement, sheetWith(PropAckSequenceNumber, sequence));
}

// Turns the peer's acknowledged sequence into a send allowance. A sequence lower than the last one
// rebases the total sent and zeroes the allowance. Example with bandwidth 2500000, 3000000 bytes
// sent and sequence 2000000: the gap of 1000000 is within the bandwidth, and the extra 2000000 + 1
// + 1250000 - 3000000 = 250001 is raised to 2500000, which gives an allowance of 5500000.
void RtmpProtocolController::acknowledgementReceived(uint32_t sequence)
{
    SDK_LOG(NsCommon::LogTrace, "[RtmpProtocolController]: Recieved the ack sequence number: %u", sequence);
    std::lock_guard<std::mutex> flow(m_flowMutex);
    if (sequence < m_uPeerAckSequence) {
        m_uTotalBytesSent -= m_uPeerAckSequence;
        m_uSendAllowance = 0;
    }
    m_uPeerAckSequence = sequence;
    const uint32_t bandwidth = m_uWriteBandwidth;
    const uint32_t sent = m_uTotalBytesSent;
    if (sent - sequence > bandwidth) {
        m_uSendAllowance = sent;
    } else {
        uint32_t extra = sequence + 1 + bandwidth / 2 - sent;
        if (extra < bandwidth) {
            extra = bandwidth;
        }
        m_uSendAllowance = sent + extra;
    }
}

void RtmpProtocolController::setPeerBandwidth(uint32_t bandwidth, uint8_t)
{
    // Every limit type ends with the new value stored; only a change is announced (the
    // server side announces every setting).
    bandwidth = std::max(bandwidth, kMinimumBandwidth);
    bool changed = false;
    {
        std::lock_guard<std::mutex> flow(m_flowMutex);
        changed = bandwidth != m_uWriteBandwidth;
        m_uWriteBandwidth = bandwidth;
    }
    if (!m_bIsServer && !changed) {
        return;
    }
    fireEvent(SetPeerWindowSize, sheetWith(PropWindowAckSize, bandwidth));
}

// Each ReceivedPingRequest event is one step. With no ping outstanding, it records the time and
// asks for a ping request. With one outstanding, it reports PingTimeout once more than timeout has
// passed. ReceivedPingResponse clears the time, so the next step starts a new ping.
void RtmpProtocolController::pingTimerStep(uint32_t timeout)
{
    const unsigned now = m_clock.now();
    bool startPing = false;
    bool timedOut = false;
    {
        std::lock_guard<std::mutex> flow(m_flowMutex);
        if (m_uPingRequestTime == 0) {
            m_uPingRequestTime = now;
            startPing = true;
        } else {
            timedOut = now - m_uPingRequestTime > timeout;
        }
    }
    if (startPing) {
        fireEvent(SendUserControlPingRequest, sheetWith(PropPingTime, now));
    } else if (timedOut) {
        fireEmpty(PingTimeout);
    }
}

bool RtmpProtocolController::sendHeld()
{
    std::lock_guard<std::mutex> flow(m_flowMutex);
    // Compared as a distance on the 32-bit circle, so the hold works the same after the sent
    // count wraps: held while more than multiplier x bandwidth lies beyond the allowance.
    const auto beyondAllowance = static_cast<int64_t>(static_cast<int32_t>(m_uTotalBytesSent - m_uSendAllowance));
    // While our own acknowledgement is pending, data is never held back.
    return !m_bAckPending && beyondAllowance > static_cast<int64_t>(m_uWriteBandwidth) * m_uWindowMultiplier;
}

// Paces data against m_uWriteBandwidth. The rate is the bytes sent since the last call per 1000
// clock units elapsed; above the bandwidth, the bytes beyond what was allowed become a delay.
// Example with bandwidth 2500000: 5000 bytes after 1 unit is a rate of 5000000. Only 2500 bytes
// were allowed, and 2500 x 1000 / 2500000 gives a delay of 1. Each call resets the count and the
// start time.
bool RtmpProtocolController::throttleAllows()
{
    const unsigned now = m_clock.now();
    std::lock_guard<std::mutex> flow(m_flowMutex);
    if (m_bThrottled) {
        // The signed difference keeps the deadline comparison correct across a clock wrap.
        if (static_cast<int32_t>(now - m_uThrottledUntil) < 0) {
            return false;
        }
        // The wait paid for the excess; the rate is measured again from where it began.
        m_bThrottled = false;
        return true;
    }
    const uint32_t last = m_uLastWriteScheduleTime;
    // Elapsed time across a wrap of the 32-bit clock.
    const uint64_t elapsed = now >= last ? now - last : (0xFFFFFFFFull - last) + now;
    const uint64_t rate = elapsed != 0 ? m_uNumBytesSent * 1000 / elapsed : 0;
    unsigned delay = 0;
    // With no time elapsed, all bytes count as excess, so fewer than bandwidth / 1000 of them
    // still give a delay of 0.
    if (rate > m_uWriteBandwidth || elapsed == 0) {
        const uint64_t allowed = static_cast<uint64_t>(m_uWriteBandwidth) * elapsed / 1000;
        const uint64_t additional = m_uNumBytesSent > allowed ? m_uNumBytesSent - allowed : 0;
        delay = static_cast<unsigned>(additional * 1000 / m_uWriteBandwidth);
        if (delay != 0) {
            SDK_LOG(NsCommon::LogDetail,
                    "[Protocol Controller]: currTime: %u, m_uLastWriteScheduleTime: %u, timeDiff: %u, currRate: %u, "
                    "m_uWriteBandwidth: %u, m_uNumBytesSent: %llu, additionalBytesSent: %llu, delay: %u",
                    now, last, static_cast<unsigned>(elapsed), static_cast<unsigned>(rate), m_uWriteBandwidth,
                    static_cast<unsigned long long>(m_uNumBytesSent), static_cast<unsigned long long>(additional),
                    delay);
        }
    }
    m_uLastWriteScheduleTime = now;
    m_uNumBytesSent = 0;
    if (delay == 0) {
        return true;
    }
    m_bThrottled = true;
    m_uThrottledUntil = now + delay;
    return false;
}

// Returns how long until fetch is worth calling again: 0 when not throttled, otherwise the time
// left, at least 1 so that a passed deadline still schedules a retry.
unsigned RtmpProtocolController::fetchAgainAfter()
{
    std::lock_guard<std::mutex> flow(m_flowMutex);
    if (!m_bThrottled) {
        return 0; // asked after every pass that emptied the pump: no clock read
    }
    const auto left = static_cast<int32_t>(m_uThrottledUntil - m_clock.now());
    return left > 0 ? static_cast<unsigned>(left) : 1;
}

// Returns one outgoing buffer per call, or null. State 0 sends the first flight at once, state 1
// waits until push has prepared the reply, and state 2 waits for push to finish the handshake.
// After that, data comes from the upper pump, paced by throttleAllows. Every buffer, handshake
// ones included, adds to m_uTotalBytesSent for the acknowledgement window.
std::shared_ptr<IByteBuffer> RtmpProtocolController::fetch()
{
    try {
        // The window check comes before the state switch, so it applies to the handshake flights
        // as well.
        if (sendHeld()) {
            SDK_LOG(NsCommon::LogError, "[Protocol Controller]: Not sending data due to window ack timeout");
            return nullptr;
        }
        std::shared_ptr<IByteBuffer> result;
        switch (m_iFetchState.load()) {
        case 0:
            result = bufferOf(NsHandshake::buildFirstFlight(m_clock.now(), m_bIsServer));
            m_iFetchState = 1;
            SDK_LOG(NsCommon::LogTrace, "[Protocol Controller]: Handshake VersionSent");
            break;
        case 1: {
            ScopedMutexLock lock(m_pMutex);
            if (m_iPushState.load() >= 2) {
                m_iFetchState = 2;
                result = m_pPeerBlock;
                SDK_LOG(NsCommon::LogTrace, "[Protocol Controller]: Handshake AckSent");
            }
            break;
        }
        case 2: {
            {
                ScopedMutexLock lock(m_pMutex);
                if (m_iPushState.load() != 3) {
                    break;
                }
                m_iFetchState = 3;
                SDK_LOG(NsCommon::LogTrace, "[Protocol Controller]: Fetch HandShakingDone");
            }
            // Data queued while the handshake finished may have woken the writer only once, with
            // this call: it goes out now rather than after a wake-up that may never come.
            [[fallthrough]];
        }
        default: {
            if (!throttleAllows()) {
                return nullptr;
            }
            auto pump = m_pUpperPump.lock();
            if (!pump) {
                SDK_LOG(NsCommon::LogError, "[Protocol Controller]: Bytes pump is not alive");
                return nullptr;
            }
            result = pump->fetch();
            if (result) {
                std::lock_guard<std::mutex> flow(m_flowMutex);
                // m_uNumBytesSent counts only data from the pump and feeds the rate in
                // throttleAllows.
                m_uNumBytesSent += result->getSize();
            }
            break;
        }
        }
        if (result) {
            std::lock_guard<std::mutex> flow(m_flowMutex);
            m_uTotalBytesSent += result->getSize();
        }
        return result;
    } catch (Exception& e) {
        SDK_LOG(NsCommon::LogError, "[Protocol Controller]: Exception in fetch %d", e.getCode());
    } catch (const char* text) {
        SDK_LOG(NsCommon::LogError, "[Protocol Controller]: Exception in fetch %s", text);
    } catch (std::exception& e) {
        SDK_LOG(NsCommon::LogError, "[Protocol Controller]: Exception in fetch %s", e.what());
    }
    return nullptr;
}

void RtmpProtocolController::OnEvent(EEventId id, std::string, std::shared_ptr<IPropertySheet> properties)
{
    SDK_LOG(NsCommon::LogDetail, "[Protocol Controller]: Received event %s", GetEventString(id));
    switch (id) {
    case DataReady: fireEmpty(DataReady); break;
    case SetWindowSize: {
        // A window of 0 is ignored, but whether an acknowledgement is due is still checked.
        const unsigned window = getPropertyValue<unsigned>(properties, PropWindowAckSize);
        if (window != 0) {
            std::lock_guard<std::mutex> flow(m_flowMutex);
            m_uWindowAckSize = window;
        }
        applyAcknowledgementRule();
        break;
    }
    case SetDefaultBandwidth:
        // Only the server sets its default bandwidth and announces it to the peer with a dynamic
        // limit; setPeerBandwidth announces the window size as well.
        if (m_bIsServer) {
            setPeerBandwidth(kDefaultBandwidth, kDynamicLimit);
            auto sheet = sheetWith(PropAnnouncedBandwidth, kDefaultBandwidth);
            setPropertyValue<unsigned char>(sheet, PropBandwidthLimitType, kDynamicLimit);
            fireEvent(SetPeerDownStreamBandwidth, sheet);
        }
        break;
    case SetDownStreamBandwidth:
        setPeerBandwidth(getPropertyValue<unsigned>(properties, PropPeerBandwidth),
                         getPropertyValue<unsigned char>(properties, PropBandwidthLimitType));
        break;
    case WindowsAckReceived: {
        auto payload = getPropertyValue<std::shared_ptr<IByteBuffer>>(properties, PropPayload);
        // The sequence number is the first four bytes of the payload, big-endian.
        if (!payload || payload->getSize() < 4) {
            SDK_LOG(NsCommon::LogError, "[Protocol Controller]: Acknowledgement without a sequence number");
            break;
        }
        unsigned char bytes[4];
        payload->read(reinterpret_cast<char*>(bytes), 4);
        acknowledgementReceived((static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
                                (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3]);
        break;
    }
    case AckSent: {
        std::lock_guard<std::mutex> flow(m_flowMutex);
        // Our acknowledgement has gone out, so sendHeld may hold data again.
        m_bAckPending = false;
        break;
    }
    case ReceivedPingRequest: pingTimerStep(getPropertyValue<unsigned>(properties, PropPingTimeout)); break;
    case ReceivedPingResponse: {
        std::lock_guard<std::mutex> flow(m_flowMutex);
        m_uPingRequestTime = 0;
        break;
    }
    default: break;
    }
}

// Read-only views of the two handshake states and the flow counters; the counters are read under
// m_flowMutex.
int RtmpProtocolController::pushState() const
{
    return m_iPushState.load();
}

int RtmpProtocolController::fetchState() const
{
    return m_iFetchState.load();
}

unsigned RtmpProtocolController::windowAckSize() const
{
    std::lock_guard<std::mutex> flow(m_flowMutex);
    return m_uWindowAckSize;
}

unsigned RtmpProtocolController::writeBandwidth() const
{
    std::lock_guard<std::mutex> flow(m_flowMutex);
    return m_uWriteBandwidth;
}

unsigned RtmpProtocolController::totalBytesSent() const
{
    std::lock_guard<std::mutex> flow(m_flowMutex);
    return m_uTotalBytesSent;
}

unsigned RtmpProtocolController::sendAllowance() const
{
    std::lock_guard<std::mutex> flow(m_flowMutex);
    return m_uSendAllowance;
}
