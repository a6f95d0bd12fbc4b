#pragma once
// The client end of an RTMPT session: opens the session on the server, carries all waiting
// RTMP bytes in one send request at a time, polls with idle requests at the interval the
// server asks for, hands the RTMP bytes of every reply up, and closes the session.

#include "PeriodicThread.h"

#include "rtmp/HttpPacketBuilder.h"
#include "rtmp/HttpSession.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace NsKelTunneling {

class ClientHttpSession final : public IHttpSession,
                                public IBytesSink,
                                public IBytesPump,
                                public IEventObserver,
                                public EventSourceImpl,
                                public std::enable_shared_from_this<ClientHttpSession> {
public:
    enum EState : int32_t {
        StateCreated = 0,
        StateOpening = 1,
        StateOpen = 2,
        StateClosing = 3,
        StateCloseSent = 4,
    };

    static constexpr unsigned kPollPeriodMs = 200;
    static constexpr unsigned kCloseWaitMs = 5000;
    static constexpr size_t kMaxSessionIdLength = 128;

    ClientHttpSession();
    ~ClientHttpSession() override;

    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override;
    void SetNetworkIO(std::shared_ptr<INetworkIO> connection) override;
    void SetBytesPump(std::weak_ptr<IBytesPump> pump) override;
    void SetBytesSink(std::weak_ptr<IBytesSink> sink) override;
    std::string GetSessionId() override;
    void SetSessionId(std::string id) override;
    void Close() override;
    void SetRemoteHost(std::string host, int port) override;

    void push(std::shared_ptr<IByteBuffer> bytes) override;
    std::shared_ptr<IByteBuffer> fetch() override;
    // An open session's bytes wait as long as the layer above holds them back.
    unsigned fetchAgainAfter() override;
    void OnEvent(EEventId id, std::string name, std::shared_ptr<IPropertySheet> properties) override;

    EState state() const { return static_cast<EState>(m_state.load()); }
    // Milliseconds the server asked to wait before the next idle request.
    unsigned interval() const { return m_interval.load(); }

private:
    void onReply(const std::shared_ptr<IPropertySheet>& reply);
    void onOpenReply(const std::shared_ptr<IByteBuffer>& body);
    // Takes the interval byte and passes the rest of the body up.
    void onDataReply(const std::shared_ptr<IByteBuffer>& body);
    void startPolling();
    // One tick of the poll thread.
    void pollIfDue();
    void finishClose(bool connectionLost);

    std::shared_ptr<IByteBuffer> gatherFromPump();
    std::shared_ptr<IByteBuffer> makeRequest(int command, std::shared_ptr<IByteBuffer> payload);

    std::mutex m_linksMutex; // guards the layer links and the texts set from outside
    std::weak_ptr<IBytesSink> m_sink;
    std::weak_ptr<IBytesPump> m_pump;
    std::string m_sessionId;
    std::string m_hostHeader;
    std::shared_ptr<INetworkIO> m_connection;

    uint32_t m_sequence = 0; // the writer thread's alone
    std::atomic<int32_t> m_state{StateCreated};
    std::atomic<unsigned> m_interval{0};
    std::atomic<unsigned> m_lastReplyTime{0};
    std::atomic<bool> m_pollDue{false};
    PeriodicThread m_pollThread;

    std::mutex m_closeMutex;
    std::condition_variable m_closeChanged;
    bool m_closeDone = false;
    bool m_connectionLost = false;

    std::shared_ptr<IHttpPacketBuilder> m_packetBuilder;
};

} // namespace NsKelTunneling
