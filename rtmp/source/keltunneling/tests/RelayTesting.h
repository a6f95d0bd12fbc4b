/*
 * TunnelRelay listens for NewConnection events and gives each announced HTTP session its own RTMP
 * connection to the port it was built with. Two TestLayer objects sit between them: one is the
 * session's bytes sink and pump, the other is attached to the upstream connection, and each copies
 * what is pushed into it over to the other. Bridges are kept in a vector guarded by a mutex and
 * read through copies, and the destructor disconnects each upstream. RelayedRtmptServer subscribes
 * the relay and an event recorder to a fresh RTMPT listener before calling Listen, so no
 * announcement is missed.
 */
#pragma once
// A small adaptor for peer tests: the RTMP bytes of every tunnelling session that an RTMPT
// listener opens are carried to a plain RTMP server (nginx) and back, so that independent
// RTMPT clients can be checked against our server side.

#include "NetworkTesting.h"
#include "PeerProcess.h"

#include "rtmp/ConnectionListener.h"
#include "rtmp/HttpSession.h"

#include <memory>
#include <mutex>
#include <vector>

namespace NsTest {

class TunnelRelay final : public IEventObserver, public std::enable_shared_from_this<TunnelRelay> {
public:
    explicit TunnelRelay(int rtmpPort) : m_rtmpPort(rtmpPort) {}
    // bridges() copies the vector under the lock, so Disconnect runs without the mutex held.
    ~TunnelRelay() override
    {
        for (auto& bridge : bridges()) {
            bridge.upstream->Disconnect(true);
        }
    }

    // Only IEventObserver is answered; any other id leaves the result empty.
    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override
    {
        result.reset();
        if (id == IID_IEventObserver) {
            NsCommon::answerInterface<IEventObserver>(result, this);
        }
    }

    // Every session the listener announces gets its own connection to the RTMP server.
    void OnEvent(EEventId id, std::string, std::shared_ptr<IPropertySheet> properties) override
    {
        if (id != NewConnection) {
            return;
        }
        // Each bridge pairs the announced session with a new stream connection and two layers that
        // carry bytes in each direction.
        Bridge bridge;
        bridge.session = getPropertyValue<std::shared_ptr<IHttpSession>>(properties, PropHttpSession);
        bridge.upstream = createNetworkIO(ProtocolRtmp, NetworkIOStream);
        // towardsServer is tied to the upstream RTMP connection, while towardsClient serves as
        // both the session's sink and its pump.
        bridge.towardsServer->attach(bridge.upstream);
        bridge.session->SetBytesSink(std::static_pointer_cast<IBytesSink>(bridge.towardsClient));
        bridge.session->SetBytesPump(std::static_pointer_cast<IBytesPump>(bridge.towardsClient));
        // DataReady from towardsClient tells the session that bytes are waiting to be pumped back
        // to the RTMPT client.
        subscribeEvent(bridge.towardsClient, bridge.session, "", DataReady);
        // The lambdas hold weak pointers because each layer stores a lambda that reaches the other
        // layer; strong captures would make a cycle that keeps both alive.
        std::weak_ptr<TestLayer> toServer = bridge.towardsServer;
        std::weak_ptr<TestLayer> toClient = bridge.towardsClient;
        bridge.towardsClient->onPush = [toServer](const std::shared_ptr<IByteBuffer>& bytes) {
            if (auto layer = toServer.lock()) {
                // The pushed bytes are copied into a new buffer before being sent on, so each side
                // gets its own buffer.
                layer->send(bufferOf({contentOf(bytes)}));
            }
        };
        bridge.towardsServer->onPush = [toClient](const std::shared_ptr<IByteBuffer>& bytes) {
            if (auto layer = toClient.lock()) {
                layer->send(bufferOf({contentOf(bytes)}));
            }
        };
        // Connect is called only after both layers are wired, so bytes from the server already
        // have a path back to the session.
        bridge.upstream->Connect("127.0.0.1", m_rtmpPort, "", "");
        // The lock covers only the push, because the caller and the test thread read m_bridges at
        // the same time.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bridges.push_back(std::move(bridge));
    }

    // Counts sessions announced so far, since each NewConnection adds exactly one bridge.
    size_t sessionCount() { return bridges().size(); }

private:
    struct Bridge {
        std::shared_ptr<IHttpSession> session;
        std::shared_ptr<INetworkIO> upstream;
        std::shared_ptr<TestLayer> towardsServer = std::make_shared<TestLayer>();
        std::shared_ptr<TestLayer> towardsClient = std::make_shared<TestLayer>();
    };

    // Returns a copy so callers can walk the bridges without holding the mutex.
    std::vector<Bridge> bridges()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bridges;
    }

    const int m_rtmpPort;
    std::mutex m_mutex;
    std::vector<Bridge> m_bridges;
};

// An RTMPT listener on a free loopback port whose sessions are relayed to `rtmpPort`.
struct RelayedRtmptServer {
    explicit RelayedRtmptServer(int rtmpPort) : relay(std::make_shared<TunnelRelay>(rtmpPort))
    {
        // The relay gets only NewConnection, while the recorder gets every event; both are
        // subscribed before Listen.
        subscribeEvent(listener, relay, "", NewConnection);
        subscribeEvent(listener, events, "", AllEvents);
        listener->Listen(static_cast<unsigned>(port));
    }
    bool ready()
    {
        return eventually([&] { return countEvents(*events, Listening) == 1; });
    }
    // Clients are pointed at the RTMPT listener, never at the RTMP server behind it.
    std::string url(const std::string& path) const { return "rtmpt://127.0.0.1:" + std::to_string(port) + "/" + path; }

    ReservedLoopbackPort reserved;
    int port = reserved.port();
    std::shared_ptr<IConnectionListener> listener = createListener(ProtocolRtmpt, ListenerStandard);
    std::shared_ptr<TunnelRelay> relay;
    std::shared_ptr<RecordingObserver> events = std::make_shared<RecordingObserver>();
};

} // namespace NsTest
