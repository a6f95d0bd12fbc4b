#pragma once
// The worker's central object. It owns the WebSocket server and hears its events (on any of
// its loop threads), keeps one connection handler per browser (the handler map), runs every
// browser message on the one dispatcher thread (CBrowserMessageDispatcher: each browser in
// turn) and every departure on the disconnection pool, carries out the
// supervisor's pipe commands, sends for the handlers, and writes the load report.
//
// Locks: m_mutex guards the handler map and is never held while a handler is destroyed
// (entries are moved out first) nor while a handler works; it may be held while calling the
// WebSocket server, never the other way round.

#include "bridge/BrowserMessageDispatcher.h"
#include "bridge/CoreSettings.h"
#include "bridge/IBeastWebSocketServer.h"
#include "bridge/ICalvaneServer.h"
#include "bridge/IConnectionHandler.h"
#include "bridge/IWebSocketServerConsumer.h"

#include "platform/CommPipe.h"
#include "platform/SharedMemory.h"
#include "platform/ThreadPool.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace NsBridge {

class CCalvaneServer : public ICalvaneServer, public IWebSocketServerConsumer, public ICommPipeConsumer {
public:
    static constexpr const char* kHeartbeatText = R"({"type":"WSFunc","method":"heartbeat"})";

    CCalvaneServer(const std::string& coreId, uint16_t port, const CoreSettings& settings);
    ~CCalvaneServer() override;

    // ICalvaneServer
    bool start() override;
    void stop() override;
    void closeClient(uint32_t clientId) override;
    void closeAllClients() override;
    bool isPacketDropAllowed(uint32_t clientId) override;
    void allowPacketDrop(uint32_t clientId, bool allowed) override;
    uint32_t sendJsonMessage(uint32_t clientId, const Json::Value& value, int64_t timestamp) override;
    uint32_t sendTextMessage(uint32_t clientId, const std::string& text, int64_t timestamp) override;
    uint32_t sendMediaFrame(uint32_t clientId, IConnectionHandler* handler, uint64_t streamKey,
                            QueuedPacket frame) override;
    uint32_t sendMethodNotFound(uint32_t clientId, const std::string& type, const std::string& name,
                                const std::string& method, int64_t timestamp) override;

    // IWebSocketServerConsumer
    void OnServerStarted() override;
    void OnClientConnected(uint32_t clientId, const std::string& host, const std::string& ip) override;
    void OnClientHostResolved(uint32_t clientId, const std::string& host) override;
    void OnClientDisconnected(uint32_t clientId, const std::string& host, const std::string& ip) override;
    void OnTextMessage(uint32_t clientId, const std::shared_ptr<CRandomAccessStream>& message) override;
    void OnBinaryMessage(uint32_t clientId, const std::shared_ptr<CRandomAccessStream>& message) override;
    size_t CountRtmpConnectedClients() override;

    // ICommPipeConsumer
    CommPipeReply OnCommand(uint32_t command, CRandomAccessStream& frame, UniqueFd socket) override;

    bool isClientDisconnected(uint32_t clientId);

private:
    using HandlerMap = std::map<uint32_t, std::shared_ptr<IConnectionHandler>>;

    std::shared_ptr<IBeastWebSocketServer> webSocketServer() const;
    std::shared_ptr<IConnectionHandler> findHandler(uint32_t clientId) const;
    void disconnectClient(uint32_t clientId, const std::string& host, const std::string& ip);
    void dispatchMessage(uint32_t clientId, const BrowserMessage& message);
    template <typename Task>
    void enqueue(ThreadPool& pool, Task&& task);
    // The two background threads and what they do each pass.
    void loadReportLoop();
    void writeLoadReport();
    void writeConnectionDetails();
    void sendHeartbeats();
    void idleCheckLoop();
    void disconnectIdleClients();
    // Sleeps up to `milliseconds`; false once the server stops.
    bool sleepUnlessStopped(int64_t milliseconds);

    const uint16_t m_port;
    const CoreSettings m_settings;
    const std::string m_coreId;
    std::shared_ptr<CSharedMemory> m_sharedMemory;
    std::thread m_loadReportThread;
    std::unique_ptr<CCommPipe> m_pipe;
    mutable std::mutex m_webSocketServerMutex;
    std::shared_ptr<IBeastWebSocketServer> m_webSocketServer;
    std::atomic<bool> m_loadReportStarted{false};
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    HandlerMap m_handlers;
    std::mutex m_poolStartMutex; // guards starting the disconnection pool
    CBrowserMessageDispatcher m_messages;
    ThreadPool m_disconnector;
    std::thread m_idleThread;
    std::mutex m_stopMutex;
    std::condition_variable m_stopWake;
};

std::shared_ptr<CCalvaneServer> makeCalvaneServer(const std::string& coreId, uint16_t port,
                                                  const CoreSettings& settings);

// The URL as the load report shows it: without user information, query and fragment, and
// cut to at most kReportedUrlBytes bytes (at a character boundary).
inline constexpr size_t kReportedUrlBytes = 200;
std::string ReportedRtmpUrl(const std::string& url);
// The connection details as compact JSON of at most `capacity` bytes when that can be had: when
// they do not fit, each connection's "url" is cut to an equal share of the room left (escapes
// counted), and when even that is too much, the urls are left out.
std::string FitConnectionDetails(Json::Value details, size_t capacity);

} // namespace NsBridge
