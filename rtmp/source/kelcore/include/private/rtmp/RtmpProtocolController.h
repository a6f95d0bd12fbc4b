#pragma once
// RTMP handshake in either role, then the data phase with its flow control: acknowledgement
// window, send hold, write-bandwidth throttle, peer bandwidth and ping timer.

#include "HandshakeBlocks.h"

#include "rtmp/EventSource.h"
#include "rtmp/Mutex.h"
#include "rtmp/ProtocolController.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

// The clock of the handshake, the ping timer and the write throttle; tests put their own in.
struct ControllerClock {
    std::function<unsigned()> now;

    static ControllerClock system();
};

class RtmpProtocolController final : public IProtocolController,
                                     public IBytesSink,
                                     public IBytesPump,
                                     public EventSourceImpl,
                                     public IEventObserver,
                                     public std::enable_shared_from_this<RtmpProtocolController> {
public:
    RtmpProtocolController(bool isServer, ControllerClock clock);

    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override;

    void notifyDataReady() override;
    void setBytesPump(std::shared_ptr<IBytesPump> pump) override;
    void setBytesSink(std::shared_ptr<IBytesSink> sink) override;

    void push(std::shared_ptr<IByteBuffer> bytes) override;
    // Empty while the write throttle holds the bytes back; fetchAgainAfter() then tells when
    // the budget lets them go.
    std::shared_ptr<IByteBuffer> fetch() override;
    unsigned fetchAgainAfter() override;
    void OnEvent(EEventId id, std::string name, std::shared_ptr<IPropertySheet> properties) override;

    // Read-outs for the owner and the tests.
    int pushState() const;
    int fetchState() const;
    unsigned windowAckSize() const;
    unsigned writeBandwidth() const;
    unsigned totalBytesSent() const;
    unsigned sendAllowance() const;

private:
    // Takes what `block` still misses (up to 1536 bytes) from the front of `bytes`.
    static void collect(std::shared_ptr<IByteBuffer>& block, const std::shared_ptr<IByteBuffer>& bytes);
    void prepareReply();
    void pushData(const std::shared_ptr<IByteBuffer>& bytes);
    void applyAcknowledgementRule();
    // The sequence number to acknowledge when an acknowledgement is due (caller holds m_flowMutex).
    bool takeAcknowledgementLocked(uint32_t& sequence);
    void acknowledgementReceived(uint32_t sequence);
    void setPeerBandwidth(uint32_t bandwidth, uint8_t limitType);
    void pingTimerStep(uint32_t timeout);
    bool sendHeld();
    // Whether the write budget lets bytes go now; when it does not, the wait is held until the
    // fetch that comes after it.
    bool throttleAllows();
    void fireEmpty(EEventId id);

    const bool m_bIsServer;
    const ControllerClock m_clock;
    std::weak_ptr<IBytesPump> m_pUpperPump;
    std::weak_ptr<IBytesSink> m_pUpperSink;
    std::shared_ptr<IMutex> m_pMutex;            // handshake states
    std::shared_ptr<IByteBuffer> m_pPeerBlock;   // the peer's C1/S1, then this side's reply
    std::shared_ptr<IByteBuffer> m_pPeerReply;   // the peer's C2/S2
    int32_t m_iPeerVersion = 0;
    std::atomic<int32_t> m_iPushState{0};
    std::atomic<int32_t> m_iFetchState{0};
    std::atomic<bool> m_bPeerVersionRefused{false}; // nothing more of the peer's bytes is read

    // Flow control. Each field is short-lived under m_flowMutex; no callback runs under it.
    mutable std::mutex m_flowMutex;
    uint32_t m_uWindowMultiplier = 2;
    bool m_bAckPending = false;
    uint32_t m_uWindowAckSize = 250000;
    uint32_t m_uNumBytesReceived = 0;
    uint32_t m_uLastAckedBytes = 0;
    uint32_t m_uWriteBandwidth = 2500000;
    uint32_t m_uLastWriteScheduleTime = 0;
    uint64_t m_uNumBytesSent = 0;
    bool m_bThrottled = false;          // bytes wait until m_uThrottledUntil
    uint32_t m_uThrottledUntil = 0;
    uint32_t m_uPeerAckSequence = 0;
    uint32_t m_uTotalBytesSent = 0;
    uint32_t m_uSendAllowance = 2500000;
    uint32_t m_uPingRequestTime = 0;
};
