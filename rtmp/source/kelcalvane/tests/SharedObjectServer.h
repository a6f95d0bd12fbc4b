#pragma once
// A shared-object server on loopback made of the SDK's own server side: a listening channel,
// one command interpreter per accepted connection, and a host of server shared objects whose
// persistent files live in a given folder.

#include "ChannelImpl.h"
#include "NetConnectionTesting.h"
#include "PeerProcess.h"
#include "TestWaits.h"

#include "rtmp/SharedObject.h"

#include <mutex>
#include <vector>

namespace NsTest {

class SharedObjectServer final : public IEventObserver, public std::enable_shared_from_this<SharedObjectServer> {
public:
    static std::shared_ptr<SharedObjectServer> start(const std::string& persistenceFolder)
    {
        registerRtmpProtocols();
        auto server = std::make_shared<SharedObjectServer>();
        server->m_host = createSharedObjectHost(persistenceFolder);
        subscribeEvent(server->m_listener, server, "LISTENER", AllEvents);
        server->m_listener->listen(ProtocolRtmp, static_cast<unsigned>(server->m_port));
        eventually([&] { return server->m_listening.load(); }, std::chrono::seconds(5));
        return server;
    }
    ~SharedObjectServer() override
    {
        for (const auto& session : sessions()) {
            session->channel->close(true);
        }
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
            auto session = std::make_shared<Session>();
            session->server = weak_from_this();
            session->channel = getPropertyValue<std::shared_ptr<Channel>>(properties, PropChannel);
            session->interpreter = Interpreter::create(std::static_pointer_cast<IMessageHandler>(session));
            session->channel->setDefaultMessageSink(session->interpreter);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_sessions.push_back(session);
        }
    }

    std::string url(const std::string& path = "live") const
    {
        return "rtmp://127.0.0.1:" + std::to_string(m_port) + "/" + path;
    }
    std::shared_ptr<ISharedObjectHost> host() const { return m_host; }

private:
    // One accepted connection.
    struct Session final : IMessageHandler, std::enable_shared_from_this<Session> {
        std::weak_ptr<SharedObjectServer> server;
        std::shared_ptr<Channel> channel;
        std::shared_ptr<Interpreter> interpreter;

        void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId) override { result.reset(); }
        void onCommand(std::shared_ptr<IInterface> command) override
        {
            if (auto format = NsCommon::queryAs<CommandFormat>(command, IID_CommandFormat)) {
                if (format->m_name == "connect") {
                    acceptConnect();
                }
            } else if (auto container = NsCommon::queryAs<ContainerCommand>(command, IID_ContainerCommand)) {
                if (auto owner = server.lock()) {
                    owner->route(container, channel);
                }
            }
        }
        void onData(unsigned, unsigned, const char* data, unsigned) override { std::free(const_cast<char*>(data)); }

        void acceptConnect()
        {
            auto sheet = createPropertySheet();
            setPropertyValue<char>(sheet, PropMessageType, static_cast<char>(Amf0Command));
            setPropertyValue<int>(sheet, PropCommandType, kCommandConnectReply);
            setPropertyValue<int>(sheet, PropCommandResponse, kCommandResponseResult);
            setPropertyValue<int>(sheet, PropConnectResult, 0);
            setPropertyValue<std::string>(sheet, PropApp, "live");
            setPropertyValue<std::string>(sheet, PropVirtualHost, "127.0.0.1");
            channel->send(interpreter->CreateCommandMessage(ProtocolRtmp, sheet), PriorityControl);
        }
    };

    // A client's shared-object message goes to the object of that name and persistence.
    void route(const std::shared_ptr<ContainerCommand>& container, const std::shared_ptr<Channel>& channel)
    {
        const bool persistent = (container->m_flags & 2) != 0;
        auto object = m_host->findSharedObject(container->m_name, persistent);
        if (!object) {
            // Another connection's thread may make it first.
            object = m_host->createSharedObject(container->m_name, persistent, {}, true);
            object = object ? object : m_host->findSharedObject(container->m_name, persistent);
        }
        if (auto serverSide = NsCommon::queryAs<IServerSideSharedObject>(object, IID_IServerSideSharedObject)) {
            serverSide->processSlotEvents(container, channel);
        }
    }
    std::vector<std::shared_ptr<Session>> sessions()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sessions;
    }

    int m_port = freeLoopbackPort();
    std::shared_ptr<Channel> m_listener = std::make_shared<Channel>();
    std::shared_ptr<ISharedObjectHost> m_host;
    std::atomic<bool> m_listening{false};
    std::mutex m_mutex;
    std::vector<std::shared_ptr<Session>> m_sessions;
};

} // namespace NsTest
