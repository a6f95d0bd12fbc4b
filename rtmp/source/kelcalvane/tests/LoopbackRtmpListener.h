#pragma once
// The server side of the SDK on a free loopback port, for tests: a listening channel that hands
// each connection whose handshake completed to the test, and the connect answer servers give.

#include "ChannelImpl.h"
#include "PeerProcess.h"
#include "TestWaits.h"

#include "rtmp/CommandRecords.h"

#include <atomic>
#include <functional>

namespace NsTest {

class LoopbackRtmpListener final : public IEventObserver, public std::enable_shared_from_this<LoopbackRtmpListener> {
public:
    using Accepted = std::function<void(const std::shared_ptr<Channel>&)>;

    // Listens and waits until it is listening. `onAccepted` runs on the listener's threads; it
    // should hold its owner weakly, since the owner holds the listener.
    static std::shared_ptr<LoopbackRtmpListener> start(Accepted onAccepted)
    {
        registerRtmpProtocols();
        auto listener = std::make_shared<LoopbackRtmpListener>();
        listener->m_onAccepted = std::move(onAccepted);
        subscribeEvent(listener->m_channel, listener, "LISTENER", AllEvents);
        listener->m_channel->listen(ProtocolRtmp, static_cast<unsigned>(listener->m_port));
        eventually([&] { return listener->m_listening.load(); }, std::chrono::seconds(5));
        return listener;
    }

    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override
    {
        result.reset();
        if (id == IID_IEventObserver) {
            NsCommon::answerInterface<IEventObserver>(result, this);
        }
    }
    void OnEvent(EEventId id, std::string, std::shared_ptr<IPropertySheet> properties) override
    {
        if (id == Listening) {
            m_listening = true;
        } else if (id == ChannelConnected && properties) {
            m_onAccepted(getPropertyValue<std::shared_ptr<Channel>>(properties, PropChannel));
        }
    }

    std::string url(const std::string& path = "live") const
    {
        return "rtmp://127.0.0.1:" + std::to_string(m_port) + "/" + path;
    }

private:
    ReservedLoopbackPort m_reserved;
    int m_port = m_reserved.port();
    std::shared_ptr<Channel> m_channel = std::make_shared<Channel>();
    std::atomic<bool> m_listening{false};
    Accepted m_onAccepted;
};

// The answer to a connect command: accepted (reason 0) or refused (reasons 1 to 3).
inline std::shared_ptr<IPropertySheet> connectAnswerSheet(int reason)
{
    auto sheet = createPropertySheet();
    setPropertyValue<char>(sheet, PropMessageType, static_cast<char>(Amf0Command));
    setPropertyValue<int>(sheet, PropCommandType, kCommandConnectReply);
    setPropertyValue<int>(sheet, PropCommandResponse, reason == 0 ? kCommandResponseResult : kCommandResponseError);
    setPropertyValue<int>(sheet, PropConnectResult, reason);
    setPropertyValue<std::string>(sheet, PropApp, "live");
    setPropertyValue<std::string>(sheet, PropVirtualHost, "127.0.0.1");
    return sheet;
}

} // namespace NsTest
