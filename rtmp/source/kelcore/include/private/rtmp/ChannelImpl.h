#pragma once
// One RTMP connection: transport, protocol stack and the events between them; on the server
// side, a listener and the connections whose handshake is still running.

#include "rtmp/Channel.h"
#include "rtmp/ConnectionListener.h"
#include "rtmp/EventSource.h"
#include "rtmp/HttpSession.h"
#include "rtmp/Mutex.h"
#include "rtmp/NetworkIO.h"
#include "rtmp/ProtocolStack.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

class Channel final : public IChannel,
                      public EventSourceImpl,
                      public IEventObserver,
                      public std::enable_shared_from_this<Channel> {
public:
    Channel();
    // Disconnects a transport the owner did not close (its threads would otherwise keep it).
    ~Channel() override;

    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override;

    void listen(EProtocolId protocol, unsigned port = 0) override;
    void setOutputBuffer(unsigned value, int type) override;
    unsigned getOutputBuffer(int type) override;
    bool setSendTimeout(int seconds) override;
    bool setKeepAlive(int seconds) override;
    void connect(std::string url, std::string bindAddress, std::string bindPort) override;
    [[nodiscard]] bool send(std::shared_ptr<IMessage> message, EMessagePriority priority) override;
    bool isClosed() override;
    void close(bool discardMsgs) override;
    void setDefaultMessageSink(std::shared_ptr<IMessageSink> sink) override;
    EProtocolId getProtocolId() override;
    std::shared_ptr<ISubChannel> createSubChannel() override;
    void setResultObserver(std::shared_ptr<IInterface> observer) override;
    void sendUserControlEvent(std::shared_ptr<IPropertySheet> event) override;

    void OnEvent(EEventId id, std::string name, std::shared_ptr<IPropertySheet> properties) override;

    // How long a client connection may take from TCP connect to the end of its RTMP handshake
    // (30 s unless changed before connect).
    void setHandshakeTimeout(unsigned milliseconds) { m_uHandshakeTimeoutMs = milliseconds; }
    // How long close(false) waits for the queues to empty before it discards them.
    void setDrainRounds(unsigned rounds, unsigned periodMilliseconds);
    bool isConnected() const { return m_bConnected.load(); }
    const std::shared_ptr<IProtocolStack>& protocolStack() const { return m_pProtocolStack; }

private:
    enum class Handshake { Pending, Done, Failed };

    // Builds the stack over `io` (the connection; for rtmpt the stack sits on m_pHttpSession).
    void setupProtocolStack(EProtocolId protocol, bool isServer, const std::shared_ptr<INetworkIO>& io);
    // Links the transport (a connection, or the RTMPT session) with the stack's layers.
    template <class Transport>
    void wireTransport(const std::shared_ptr<Transport>& transport, const char* name);
    void onTransportEvent(EEventId id, const std::shared_ptr<IPropertySheet>& properties);
    // The connect attempt failed (ChannelConnectFailed went out) or the channel was closed.
    bool attemptEnded();
    // Tells the owner that the connection is lost, once and only while it counts as connected.
    void reportDrop(const std::shared_ptr<IPropertySheet>& properties);
    void onNewConnection(const std::string& source, const std::shared_ptr<IPropertySheet>& properties);
    void promote(const std::string& key);
    void dropIncubating(const std::string& key);
    void armHandshakeLimit();
    void handshakeExpired();
    void failConnection(const std::shared_ptr<IPropertySheet>& properties);
    void drain(const std::shared_ptr<IMessageScheduler>& scheduler);
    // The connection is gone: every stream's queue goes, and nothing is queued from now on.
    void dropOutgoing();
    std::shared_ptr<INetworkIO> takeNetworkIO();
    void closeSessionElsewhere(const std::shared_ptr<IHttpSession>& session, bool discard);
    std::shared_ptr<INetworkIO> networkIO();
    std::shared_ptr<IPropertySheet> hostAndPort() const;

    std::shared_ptr<IProtocolStack> m_pProtocolStack; // set before the channel is shared, or by connect under m_ioMutex
    std::weak_ptr<IMessageSink> m_pDefaultMessageSink;
    std::shared_ptr<IConnectionListener> m_pRtmpListener;
    std::shared_ptr<IConnectionListener> m_pHttpListener;
    // Under m_ioMutex while connect sets them up (a close may come from another thread); the
    // connection is also reached from the reader thread.
    std::shared_ptr<INetworkIO> m_pNetworkIO;
    std::shared_ptr<IHttpSession> m_pHttpSession; // the RTMPT session, rtmpt only
    bool m_bClosed = false;                       // under m_ioMutex: close() ran, connect starts nothing
    std::atomic<unsigned> m_uSocketSendBuffer{0};
    std::atomic<unsigned> m_uOutputBufferSize{0};
    std::map<std::string, std::shared_ptr<Channel>> m_incubatingChannels;
    std::atomic<bool> m_bConnected{false};
    // The transport reported the peer gone; its Connected may still be on its way on the
    // connecting thread, which then reports the drop.
    std::atomic<bool> m_bTransportDropped{false};
    std::shared_ptr<IMutex> m_pMutex; // guards m_incubatingChannels
    std::mutex m_ioMutex;

    std::atomic<Handshake> m_handshake{Handshake::Pending};
    std::atomic<bool> m_bFailureReported{false}; // ChannelConnectFailed goes out once
    unsigned m_uHandshakeTimeoutMs = 30000;
    unsigned m_uDrainRounds = 5;
    unsigned m_uDrainPeriodMs = 2000;
    std::string m_host;
    int m_port = 0;
};
