#pragma once
// A client channel connected to a raw server on loopback, and a reader of what the client sends.

#include "ChannelImpl.h"
#include "ChannelTesting.h"
#include "RawRtmpServer.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace NsTest {

// A client channel connected to a raw server whose handshake is done.
struct ConnectedPair {
    RawRtmpServer server;
    std::shared_ptr<Channel> channel = std::make_shared<Channel>();
    std::shared_ptr<RecordingObserver> events = std::make_shared<RecordingObserver>();
    std::shared_ptr<LockedSink> sink = std::make_shared<LockedSink>();

    explicit ConnectedPair(int serverReceiveBuffer = 0) : server(serverReceiveBuffer)
    {
        subscribeEvent(channel, events, "CONNECTING_CHANNEL", AllEvents);
        channel->setDefaultMessageSink(sink);
    }
    ~ConnectedPair() { channel->close(true); }

    bool connect()
    {
        channel->connect(server.url(), "", "");
        return server.handshake() && eventually([&] { return countEvents(*events, ChannelConnected) == 1; });
    }
};

// Reads the client's messages on a thread of its own until the connection ends.
class MessageCollector {
public:
    explicit MessageCollector(RawRtmpServer& server)
        : m_thread([this, &server] {
              while (auto message = server.readMessage(std::chrono::seconds(30))) {
                  std::lock_guard<std::mutex> lock(m_mutex);
                  m_messages.push_back(std::move(*message));
              }
          })
    {
    }
    ~MessageCollector() { join(); }

    void join()
    {
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    std::vector<RawMessage> messages()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }

private:
    std::mutex m_mutex;
    std::vector<RawMessage> m_messages;
    std::thread m_thread;
};

} // namespace NsTest
