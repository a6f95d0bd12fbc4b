/*
 * Runs a loopback RTMP server for tests, built from the SDK's server-side classes. start() makes
 * the host and a listener whose accept callback holds the server only weakly. Each accepted
 * channel gets a Session whose interpreter decodes incoming messages and hands the commands back
 * to it. A connect command is answered at once. Each shared-object container goes through route()
 * to the host's object of that name and persistence, which is created on first use. Sessions stay
 * in a mutex-guarded list until the server is destroyed, and the destructor closes every session's
 * channel.
 */
#pragma once
// A shared-object server on loopback made of the SDK's own server side: a listening channel,
// one command interpreter per accepted connection, and a host of server shared objects whose
// persistent files live in a given folder.

#include "LoopbackRtmpListener.h"
#include "NetConnectionTesting.h"

#include "rtmp/SharedObject.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace NsTest {

class SharedObjectServer final : public std::enable_shared_from_this<SharedObjectServer> {
public:
    static std::shared_ptr<SharedObjectServer> start(const std::string& persistenceFolder)
    {
        auto server = std::make_shared<SharedObjectServer>();
        server->m_host = createSharedObjectHost(persistenceFolder);
        // The server owns the listener, so a strong capture would form a cycle; connections that
        // arrive after the server is gone are ignored.
        std::weak_ptr<SharedObjectServer> weak = server;
        server->m_listener = LoopbackRtmpListener::start([weak](const std::shared_ptr<Channel>& channel) {
            if (auto owner = weak.lock()) {
                owner->accept(channel);
            }
        });
        return server;
    }
    ~SharedObjectServer()
    {
        // Works on a copy taken under the lock, so the mutex is not held while channels close.
        for (const auto& session : sessions()) {
            session->channel->close(true);
        }
    }

    std::string url(const std::string& path = "live") const { return m_listener->url(path); }
    std::shared_ptr<ISharedObjectHost> host() const { return m_host; }

private:
    // One accepted connection.
    struct Session final : IMessageHandler, std::enable_shared_from_this<Session> {
        std::weak_ptr<SharedObjectServer> server;
        std::shared_ptr<Channel> channel;
        std::shared_ptr<Interpreter> interpreter;

        // Exposes no interfaces: every query yields null.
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
        // Data messages are not used here; the handler is given their buffer and releases it with
        // std::free.
        void onData(unsigned, unsigned, const char* data, unsigned) override { std::free(const_cast<char*>(data)); }

        void acceptConnect()
        {
            // Answers every connect with the same answer sheet at control priority, without
            // looking at the request's arguments.
            EXPECT_TRUE(
                channel->send(interpreter->CreateCommandMessage(ProtocolRtmp, connectAnswerSheet(0)), PriorityControl));
        }
    };

    void accept(const std::shared_ptr<Channel>& channel)
    {
        auto session = std::make_shared<Session>();
        session->server = weak_from_this();
        session->channel = channel;
        // The interpreter holds the session as its handler and the session holds the interpreter;
        // m_sessions keeps both alive until the server is destroyed.
        session->interpreter = Interpreter::create(std::static_pointer_cast<IMessageHandler>(session));
        session->channel->setDefaultMessageSink(session->interpreter);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sessions.push_back(session);
    }

    // A client's shared-object message goes to the object of that name and persistence.
    void route(const std::shared_ptr<ContainerCommand>& container, const std::shared_ptr<Channel>& channel)
    {
        // Bit 2 of the flags selects the persistent object, the same bit the tests set when they
        // send.
        const bool persistent = (container->m_flags & 2) != 0;
        auto object = m_host->findSharedObject(container->m_name, persistent);
        if (!object) {
            // Another connection's thread may make it first.
            object = m_host->createSharedObject(container->m_name, persistent, {}, true);
            // createSharedObject returns null when the key is already taken, so after a lost race
            // the winner's object is looked up instead. A message whose object still cannot be
            // had, or is not server-side, is dropped.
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

    std::shared_ptr<LoopbackRtmpListener> m_listener;
    std::shared_ptr<ISharedObjectHost> m_host;
    std::mutex m_mutex;
    std::vector<std::shared_ptr<Session>> m_sessions;
};

} // namespace NsTest
