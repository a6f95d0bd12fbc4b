/*
 * Runs the worker side: a WebSocket server fed by sockets handed over through a pipe, one
 * connection handler per client, and threads for idle checks, load reports and disconnections.
 * Incoming text and binary messages pass through a message dispatcher to dispatchMessage, which
 * calls the client's handler and closes the client when it throws. Outgoing text and media go
 * through the WebSocket server, or a handler's media outlet when it has one, and the bytes are
 * counted on the handler. The handler map and the server pointer each have their own mutex, so
 * loop and pool threads read them concurrently. stop and the destructor set m_stop, wake the
 * waiting threads and join them before the rest is torn down.
 */
#include "bridge/CalvaneServer.h"

#include "BeastWebSocketServer.h"
#include "WorkerLogLevel.h"
#include "bridge/BrowserJson.h"
#include "bridge/ConnectionHandler.h"
#include "bridge/LogText.h"
#include "bridge/NetConnectionMessages.h"
#include "bridge/SteadyClock.h"

#include "platform/LogLevel.h"
#include "platform/LogSetup.h"

#include "rtmp/Exception.h"

#include <boost/log/trivial.hpp>

#include <algorithm>

namespace NsBridge {

namespace {

// Wait limits for pipe acknowledgements and for the shared memory lock.
constexpr uint64_t kPipeAckTimeoutMs = 2000;
constexpr uint32_t kSharedMemoryLockTimeoutMs = 10000;

} // namespace

std::shared_ptr<CCalvaneServer> makeCalvaneServer(const std::string& coreId, uint16_t port,
                                                  const CoreSettings& settings)
{
    return std::make_shared<CCalvaneServer>(coreId, port, settings);
}

CCalvaneServer::CCalvaneServer(const std::string& coreId, uint16_t port, const CoreSettings& settings)
    : m_port(port),
      m_settings(settings),
      m_coreId(coreId),
      m_messages([this](uint32_t clientId, const BrowserMessage& message) { dispatchMessage(clientId, message); }),
      m_disconnector("Ws Disconnector", settings.DisconnectionThreads)
{
    m_pipe = std::make_unique<CCommPipe>(coreId, false, kPipeAckTimeoutMs);
    m_pipe->SetConsumer(this);
    // The region is sized by MaxConnections at 250 bytes each plus 216, so 1000 connections need
    // 250216 bytes; without it no load report thread starts.
    m_sharedMemory = CreateSharedMemory(coreId, settings.MaxConnections * 250 + 216);
    if (m_sharedMemory) {
        m_sharedMemory->SetLockTimeout(kSharedMemoryLockTimeoutMs);
    }
    // The idle thread runs from construction on; stop and the destructor join it.
    m_idleThread = std::thread([this] { idleCheckLoop(); });
}

CCalvaneServer::~CCalvaneServer()
{
    {
        // m_stop is set under m_stopMutex, so a thread about to wait on m_stopWake cannot miss the
        // notify.
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_stop.store(true);
    }
    m_stopWake.notify_all();
    if (m_loadReportThread.joinable()) {
        m_loadReportThread.join();
    }
    if (m_idleThread.joinable()) {
        m_idleThread.join();
    }
    // The pipe's consumer is cleared before the parts its commands reach go away.
    m_pipe->SetConsumer(nullptr);
    m_disconnector.Stop();
    m_messages.Stop();
    // Handlers are swapped out and destroyed outside m_mutex, then the server is released, and the
    // pipe goes last.
    HandlerMap handlers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        handlers.swap(m_handlers);
    }
    handlers.clear();
    {
        std::lock_guard<std::mutex> lock(m_webSocketServerMutex);
        m_webSocketServer.reset();
    }
    m_pipe->Stop();
    m_pipe.reset();
}

std::shared_ptr<IBeastWebSocketServer> CCalvaneServer::webSocketServer() const
{
    std::lock_guard<std::mutex> lock(m_webSocketServerMutex);
    return m_webSocketServer;
}

std::shared_ptr<IConnectionHandler> CCalvaneServer::findHandler(uint32_t clientId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_handlers.find(clientId);
    return found == m_handlers.end() ? nullptr : found->second;
}

template <typename Task>
void CCalvaneServer::enqueue(ThreadPool& pool, Task&& task)
{
    pool.Enqueue(std::forward<Task>(task));
    std::lock_guard<std::mutex> lock(m_poolStartMutex); // the WebSocket loops queue at once
    if (!pool.IsStarted()) {
        pool.Start();
    }
}

bool CCalvaneServer::start()
{
    // The constructor throws when the port cannot be opened, bound or listened on.
    auto server = std::make_shared<CBeastWebSocketServer>(m_port, this, m_settings);
    BOOST_LOG_TRIVIAL(info) << "WebSocket server listening on port " << server->GetPort();
    {
        std::lock_guard<std::mutex> lock(m_webSocketServerMutex);
        m_webSocketServer = server;
    }
    // Run occupies this thread until the server stops; the return is true whenever a stop ended or
    // preceded the run.
    if (!m_stop.load()) {
        server->Run();
    }
    return m_stop.load();
}

void CCalvaneServer::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_stop.store(true);
    }
    m_stopWake.notify_all();
    if (m_idleThread.joinable()) {
        m_idleThread.join();
    }
    BOOST_LOG_TRIVIAL(info) << "Calvane core server Stopping.";
    FlushLog();
    // The server stops after the idle thread has ended; handlers are then swapped out and released
    // when stop returns.
    if (auto server = webSocketServer()) {
        server->Stop();
    }
    BOOST_LOG_TRIVIAL(info) << "Calvane core server stopped.";
    FlushLog();
    HandlerMap handlers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        handlers.swap(m_handlers);
    }
}

void CCalvaneServer::closeClient(uint32_t clientId)
{
    if (auto server = webSocketServer()) {
        server->CloseClient(clientId);
    }
}

void CCalvaneServer::closeAllClients()
{
    // Handlers leave the map before their clients are closed, so the later disconnect callbacks
    // find nothing and disconnectClient returns early.
    HandlerMap handlers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        handlers.swap(m_handlers);
    }
    for (const auto& [clientId, handler] : handlers) {
        closeClient(clientId);
    }
}

bool CCalvaneServer::isPacketDropAllowed(uint32_t clientId)
{
    auto server = webSocketServer();
    // With no server, packet dropping counts as allowed.
    return server ? server->IsPacketDropAllowed(clientId) : true;
}

void CCalvaneServer::allowPacketDrop(uint32_t clientId, bool allowed)
{
    auto server = webSocketServer();
    // Only a real change is logged and passed to the server.
    if (!server || server->IsPacketDropAllowed(clientId) == allowed) {
        return;
    }
    if (auto handler = findHandler(clientId)) {
        BOOST_LOG_TRIVIAL(debug) << "CCalvaneServer::allowPacketDrop ConnectionId=" << handler->getConnectionId()
                                 << " setting packet drop allowed to " << (allowed ? 1 : 0);
    }
    server->SetPacketDropAllowed(clientId, allowed);
}

bool CCalvaneServer::isClientDisconnected(uint32_t clientId)
{
    auto handler = findHandler(clientId);
    return handler && handler->isDisconnected();
}

uint32_t CCalvaneServer::sendJsonMessage(uint32_t clientId, const Json::Value& value, int64_t timestamp)
{
    return sendTextMessage(clientId, ToCompactJson(value), timestamp);
}

uint32_t CCalvaneServer::sendTextMessage(uint32_t clientId, const std::string& text, int64_t timestamp)
{
    auto handler = findHandler(clientId);
    // Only a known, disconnected handler gives 0; otherwise the text length is returned even when
    // no server is present.
    if (handler && handler->isDisconnected()) {
        return 0;
    }
    if (auto server = webSocketServer()) {
        server->SendText(clientId, text, timestamp);
    }
    if (handler) {
        BOOST_LOG_TRIVIAL(trace) << "CCalvaneServer::sendTextMessage ConnectionId=" << handler->getConnectionId()
                                 << " Length:" << text.size();
        handler->addSentBytes(false, static_cast<uint32_t>(text.size()));
    }
    return static_cast<uint32_t>(text.size());
}

uint32_t CCalvaneServer::sendMediaFrame(uint32_t clientId, IConnectionHandler* handler, uint64_t streamKey,
                                        QueuedPacket frame)
{
    std::shared_ptr<IConnectionHandler> found;
    // Callers that already hold the handler pass it to skip the lookup; found keeps a looked-up
    // handler alive for this call.
    if (!handler) {
        found = findHandler(clientId);
        handler = found.get();
    }
    if (handler && handler->isDisconnected()) {
        return 0;
    }
    // The length is read before frame is moved away.
    const uint32_t length = frame.length;
    bool open = false;
    // A handler's media outlet is used first; without a handler or an outlet, the frame goes
    // through the server.
    if (const auto outlet = handler ? handler->getMediaOutlet() : nullptr) {
        open = outlet->QueueMedia(streamKey, std::move(frame));
    } else if (const auto server = webSocketServer()) {
        open = server->SendBinary(clientId, streamKey, std::move(frame));
    }
    // The length counts only when the frame was queued: a refused 1200-byte frame is counted and
    // returned as 0.
    const uint32_t queued = open ? length : 0;
    if (handler) {
        // The level check avoids building the trace line for every frame.
        if (LogLevelPasses(boost::log::trivial::trace)) {
            BOOST_LOG_TRIVIAL(trace) << "CCalvaneServer::sendMediaFrame ConnectionId=" << handler->getConnectionId()
                                     << " Length:" << length;
        }
        handler->addSentBytes(false, queued);
    }
    return queued;
}

uint32_t CCalvaneServer::sendMethodNotFound(uint32_t clientId, const std::string& type, const std::string& name,
                                            const std::string& method, int64_t timestamp)
{
    if (isClientDisconnected(clientId)) {
        return 0;
    }
    return sendJsonMessage(clientId, RequestErrorMessage(type, name, "Method not found", method), timestamp);
}

void CCalvaneServer::OnServerStarted()
{
    // exchange lets only the first call start the load report thread.
    if (m_loadReportStarted.exchange(true)) {
        return;
    }
    if (m_sharedMemory) {
        m_loadReportThread = std::thread([this] { loadReportLoop(); });
    }
}

void CCalvaneServer::OnClientConnected(uint32_t clientId, const std::string& host, const std::string& ip)
{
    if (m_stop.load()) {
        BOOST_LOG_TRIVIAL(warning) << "Was getting a new connection from " << LogText(host) << "(IP=" << ip
                                   << ") but closed it as I'm shutting down";
        closeClient(clientId);
        return;
    }
    // A reused id swaps its old handler into replaced, which is released after the lock, since the
    // lock is declared later and ends first.
    std::shared_ptr<IConnectionHandler> replaced =
        std::make_shared<CConnectionHandler>(clientId, this, host, ip, &m_settings);
    if (auto server = webSocketServer()) {
        replaced->setMediaOutlet(server->GetMediaOutlet(clientId));
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handlers[clientId].swap(replaced);
}

void CCalvaneServer::OnClientHostResolved(uint32_t clientId, const std::string& host)
{
    if (auto handler = findHandler(clientId)) {
        handler->setClientHostName(host);
    }
}

void CCalvaneServer::OnClientDisconnected(uint32_t clientId, const std::string& host, const std::string& ip)
{
    // The client leaves the server and its waiting messages are dropped at once, while the
    // handler's teardown runs later on the disconnector pool.
    if (auto server = webSocketServer()) {
        server->RemoveClient(clientId);
    }
    m_messages.Drop(clientId); // what it left waiting would only cost memory and time
    BOOST_LOG_TRIVIAL(info) << "CCalvaneServer::OnClientDisconnected got disconnection for client " << LogText(host)
                            << " (" << ip << ")";
    enqueue(m_disconnector, [this, clientId, host, ip] { disconnectClient(clientId, host, ip); });
}

void CCalvaneServer::disconnectClient(uint32_t clientId, const std::string& host, const std::string& ip)
{
    std::shared_ptr<IConnectionHandler> handler;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_handlers.find(clientId);
        if (found == m_handlers.end()) {
            return;
        }
        handler = std::move(found->second);
        // Marked under the lock, so sends through any remaining copy of the handler return 0 from
        // now on.
        handler->markDisconnected();
        m_handlers.erase(found);
    }
    BOOST_LOG_TRIVIAL(info) << "CCalvaneServer::disconnectClient Disconnecting ConnectionId="
                            << handler->getConnectionId() << " for client " << LogText(host) << " (" << ip << ")";
    handler->closeRtmpConnection();
}

void CCalvaneServer::OnTextMessage(uint32_t clientId, const std::shared_ptr<CRandomAccessStream>& message)
{
    // Messages for unknown or disconnected clients are never queued.
    if (isClientDisconnected(clientId) || !findHandler(clientId)) {
        return;
    }
    m_messages.Post(clientId, message, false);
}

void CCalvaneServer::OnBinaryMessage(uint32_t clientId, const std::shared_ptr<CRandomAccessStream>& message)
{
    if (isClientDisconnected(clientId) || !findHandler(clientId)) {
        return;
    }
    m_messages.Post(clientId, message, true);
}

void CCalvaneServer::dispatchMessage(uint32_t clientId, const BrowserMessage& message)
{
    // The handler may have gone between Post and this call.
    auto handler = findHandler(clientId);
    if (!handler) {
        if (message.binary) {
            return;
        }
        auto server = webSocketServer();
        if (!server) {
            BOOST_LOG_TRIVIAL(fatal) << "Server object not active";
            return;
        }
        const auto [host, ip] = server->GetClientInfo(clientId);
        // An empty host and IP mean the server no longer knows the client either.
        if (!host.empty() || !ip.empty()) {
            BOOST_LOG_TRIVIAL(error) << "Could not find the connection handler for " << LogText(host) << " IP " << ip;
        } else {
            BOOST_LOG_TRIVIAL(error)
                << "Could not find the connection handler, may have already disconnected and cleaned up";
        }
        return;
    }
    // A std::exception or an RTMP Exception from the handler closes the client, and the dispatcher
    // goes on with the next message.
    try {
        if (message.binary) {
            handler->handleBinaryMessage(message.bytes);
        } else {
            handler->handleTextMessage(message.text);
        }
    } catch (const std::exception& failure) {
        BOOST_LOG_TRIVIAL(error) << "ConnectionId=" << handler->getConnectionId()
                                 << " closing the connection after an exception: " << failure.what();
        closeClient(clientId);
    } catch (const Exception& failure) {
        BOOST_LOG_TRIVIAL(error) << "ConnectionId=" << handler->getConnectionId()
                                 << " closing the connection after RTMP SDK error " << failure.getCode();
        closeClient(clientId);
    }
}

size_t CCalvaneServer::CountRtmpConnectedClients()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<size_t>(std::count_if(m_handlers.begin(), m_handlers.end(),
                                             [](const auto& entry) { return entry.second->isRtmpConnected(); }));
}

CommPipeReply CCalvaneServer::OnCommand(uint32_t command, CRandomAccessStream& frame, UniqueFd socket)
{
    CommPipeReply reply;
    // A transfer fails while no server exists, before start publishes one or after the destructor
    // has reset it.
    if (command == kTransferSocket) {
        auto server = webSocketServer();
        reply.success = server && server->HandleSocketTransferRequest(std::move(socket));
    } else if (command == kChangeLogLevel) {
        // The level is the payload's first four bytes, big-endian; a shorter payload reads as
        // level 0, an empty one fails.
        if (frame.GetRemaining() > 0) {
            reply.success = SetWorkerLogLevel(static_cast<int64_t>(frame.ReadUInt32BE()));
        }
    }
    return reply;
}

} // namespace NsBridge
