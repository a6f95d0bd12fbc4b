/*
 * Serves browser WebSocket sessions on a few event loops, each run by one thread. Browser sockets
 * do not come from its own listener, which closes whatever it accepts, but through
 * HandleSocketTransferRequest, which checks the socket and the descriptor headroom, picks a loop
 * in turn and waits until that loop has adopted the socket into a CClientSession stored under a
 * new client id. Run drives the first loop on the calling thread and the others on threads of
 * their own; Stop first sends every session its close frame, then releases the work guards and
 * stops the loops. The client map, under its mutex, serves every per-client call; an unknown id
 * gets nothing done or a default answer.
 */
#include "BeastWebSocketServer.h"

#include "SocketHandOver.h"

#include <boost/asio/post.hpp>
#include <boost/log/trivial.hpp>

#include <algorithm>

namespace NsBridge {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::vector<std::unique_ptr<asio::io_context>> makeLoops()
{
    // hardware_concurrency may answer 0, so it is raised to 1; then half the cores are used, at
    // least 1 and at most kMaxLoops: 8 cores give 4 loops unless kMaxLoops is lower, and 1 core
    // gives 1 loop.
    const uint32_t cores = std::max(1u, std::thread::hardware_concurrency());
    const uint32_t count = std::clamp(cores / 2, 1u, CBeastWebSocketServer::kMaxLoops);
    std::vector<std::unique_ptr<asio::io_context>> loops;
    for (uint32_t i = 0; i < count; ++i) {
        loops.push_back(std::make_unique<asio::io_context>(1)); // one thread runs each
    }
    return loops;
}

} // namespace

CBeastWebSocketServer::CBeastWebSocketServer(uint16_t port, IWebSocketServerConsumer* consumer,
                                             const CoreSettings& settings)
    : m_consumer(consumer)
    , m_settings(settings)
    , m_loops(makeLoops())
    , m_listener(*m_loops.front())
{
    // The work guards keep each loop's run from returning while it has no work; Stop resets them.
    for (const auto& loop : m_loops) {
        m_keepRunning.push_back(asio::make_work_guard(*loop));
    }
    const tcp::endpoint endpoint(tcp::v4(), port);
    m_listener.open(endpoint.protocol());
    m_listener.set_option(asio::socket_base::reuse_address(true));
    m_listener.bind(endpoint);
    m_listener.listen(asio::socket_base::max_listen_connections);
}

CBeastWebSocketServer::~CBeastWebSocketServer()
{
    // Loops are stopped and joined before the sessions go, so no loop thread still uses one; the
    // sessions are swapped out under the lock and destroyed outside it, so their destructors never
    // run with the client mutex held.
    Stop();
    joinLoopThreads();
    std::unordered_map<uint32_t, std::shared_ptr<CClientSession>> clients;
    {
        std::lock_guard<std::mutex> lock(m_clientsMutex);
        clients.swap(m_clients);
    }
    clients.clear();
    boost::system::error_code ignored;
    m_listener.close(ignored);
}

uint16_t CBeastWebSocketServer::GetPort() const
{
    boost::system::error_code ignored;
    return m_listener.local_endpoint(ignored).port();
}

void CBeastWebSocketServer::Run()
{
    doAccept();
    if (!m_startReported) {
        m_startReported = true;
        m_consumer->OnServerStarted();
    }
    // Loop 0 runs on the calling thread and each other loop gets one thread; the size check keeps
    // a second Run from starting another set.
    for (size_t i = 1; i < m_loops.size() && m_loopThreads.size() < m_loops.size() - 1; ++i) {
        m_loopThreads.emplace_back([this, &loop = *m_loops[i]] { runLoop(loop); });
    }
    runLoop(*m_loops.front());
    joinLoopThreads();
}

void CBeastWebSocketServer::joinLoopThreads()
{
    for (auto& thread : m_loopThreads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

void CBeastWebSocketServer::runLoop(asio::io_context& loop)
{
    // An exception escaping a handler is logged and the loop is run again; a normal return ends
    // it, and so does an exception after Stop.
    while (!m_stopped.load()) {
        try {
            loop.run();
            break;
        } catch (const std::exception& failure) {
            BOOST_LOG_TRIVIAL(error) << "CBeastWebSocketServer::Run an exception left the event loop: "
                                     << failure.what();
        }
    }
}

void CBeastWebSocketServer::Stop()
{
    // The exchange lets only the first Stop send close frames; guards are reset and loops stopped
    // on every call.
    if (!m_stopped.exchange(true)) {
        closeSessionsGoingAway();
    }
    for (auto& keepRunning : m_keepRunning) {
        keepRunning.reset();
    }
    for (const auto& loop : m_loops) {
        loop->stop();
    }
}

// Every browser gets its close frame while the loops still run, for at most kGoingAwayWaitMs
// (well inside the supervisor's wait for its workers).
void CBeastWebSocketServer::closeSessionsGoingAway()
{
    std::vector<std::shared_ptr<CClientSession>> sessions;
    {
        std::lock_guard<std::mutex> lock(m_clientsMutex);
        for (const auto& [clientId, session] : m_clients) {
            sessions.push_back(session);
        }
    }
    // With no sessions there is nothing to wait for, and a stopped first loop would not send the
    // frames.
    if (sessions.empty() || m_loops.front()->stopped()) {
        return;
    }
    for (const auto& session : sessions) {
        session->Close(true);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGoingAwayWaitMs);
    // Polls every 10 ms until all sessions report closed or the deadline passes; Stop then stops
    // the loops whatever state the sessions are in.
    while (std::chrono::steady_clock::now() < deadline &&
           !std::all_of(sessions.begin(), sessions.end(), [](const auto& session) { return session->IsClosed(); })) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void CBeastWebSocketServer::doAccept()
{
    m_listener.async_accept([self = this](boost::system::error_code error,
                                                                                    tcp::socket socket) {
        // An aborted accept or a closed listener ends the accept chain; otherwise the next accept
        // is queued before the socket is closed.
        if (error == asio::error::operation_aborted || !self->m_listener.is_open()) {
            return;
        }
        self->doAccept();
        boost::system::error_code ignored;
        socket.close(ignored); // browsers come through the hand-over only
    });
}

// The hand-over answers once its loop has adopted the socket or failed to, so that the
// supervisor counts only browsers that have a session. A loop that does not come to it within
// the wait (stopping, or stuck) loses the socket: the hand-over closes it and says no.
bool CBeastWebSocketServer::HandleSocketTransferRequest(UniqueFd socket)
{
    // The inspection also tells the address family, needed later to assign the socket.
    const auto inspected = InspectHandedOverSocket(socket.Get());
    if (!inspected) {
        BOOST_LOG_TRIVIAL(warning) << "CBeastWebSocketServer::HandleSocketTransferRequest Socket Invalid "
                                   << (socket ? "not a connected TCP socket" : "none attached");
        return false;
    }
    const uint64_t left = FreeDescriptors();
    // Descriptors are kept for every browser whose RTMP connection is not made yet, the new one
    // included: with 3 sessions of which 1 is connected, 3 times kRtmpDescriptorsPerBrowser are
    // reserved, and kSpareDescriptors must remain on top of that.
    const uint64_t reserved = kRtmpDescriptorsPerBrowser * (countBrowsersWithoutRtmp() + 1);
    if (left < kSpareDescriptors + reserved) {
        BOOST_LOG_TRIVIAL(warning) << "CBeastWebSocketServer::HandleSocketTransferRequest refused: only " << left
                                   << " descriptors left under the open-file limit, " << reserved
                                   << " kept for the RTMP connections of browsers not yet connected and "
                                   << kSpareDescriptors << " stay spare for the browsers being served";
        return false;
    }
    // Loops are taken in turn; once the counter wraps the turn restarts from a different loop,
    // which changes nothing else.
    asio::io_context& loop = *m_loops[m_nextLoop.fetch_add(1) % m_loops.size()];
    if (m_stopped.load() || loop.stopped()) {
        BOOST_LOG_TRIVIAL(warning) << "CBeastWebSocketServer::HandleSocketTransferRequest We have no context";
        return false;
    }
    auto handOver = std::make_shared<PendingHandOver>();
    handOver->socket = std::move(socket);
    // The state moves from waiting to adopting on the loop, or to given up on this thread, always
    // under the hand-over's mutex, so only one side takes the socket and the other leaves it
    // alone.
    asio::post(loop, [this, &loop, handOver, ipv6 = inspected->ipv6] {
        UniqueFd owned;
        {
            std::lock_guard<std::mutex> lock(handOver->mutex);
            if (handOver->state != PendingHandOver::kWaiting) {
                return; // given up by the pipe thread
            }
            handOver->state = PendingHandOver::kAdopting;
            owned = std::move(handOver->socket);
        }
        const bool adopted = adopt(loop, std::move(owned), ipv6);
        {
            std::lock_guard<std::mutex> lock(handOver->mutex);
            handOver->state = adopted ? PendingHandOver::kAdopted : PendingHandOver::kFailed;
        }
        handOver->changed.notify_all();
    });
    std::unique_lock<std::mutex> lock(handOver->mutex);
    const auto waited = [&handOver] { return handOver->state != PendingHandOver::kWaiting; };
    // Only a hand-over still waiting can be given up; resetting the socket closes it, and the
    // posted task, should it run later, sees the changed state and returns.
    if (!handOver->changed.wait_for(lock, std::chrono::milliseconds(m_settings.HandOverWaitMs), waited)) {
        handOver->state = PendingHandOver::kGivenUp;
        handOver->socket.Reset();
        BOOST_LOG_TRIVIAL(warning) << "CBeastWebSocketServer::HandleSocketTransferRequest the event loop did not take "
                                      "the socket within "
                                   << m_settings.HandOverWaitMs << "ms";
        return false;
    }
    // Adoption itself does not wait for anything: once begun it ends at once.
    handOver->changed.wait(lock, [&handOver] { return handOver->state != PendingHandOver::kAdopting; });
    return handOver->state == PendingHandOver::kAdopted;
}

// owned gives up the descriptor only after assign has succeeded, so a failing assign leaves owned
// to close it; after that the Asio socket closes it on any later exception.
bool CBeastWebSocketServer::adopt(asio::io_context& loop, UniqueFd owned, bool ipv6)
{
    try {
        tcp::socket socket(loop);
        socket.assign(ipv6 ? tcp::v6() : tcp::v4(), owned.Get());
        owned.Release();
        socket.remote_endpoint(); // throws when the peer is gone already
        // An id is used up only by a session that exists.
        const uint32_t clientId = m_nextClientId.fetch_add(1);
        auto session = std::make_shared<CClientSession>(std::move(socket), loop, clientId, m_consumer, m_settings);
        {
            std::lock_guard<std::mutex> lock(m_clientsMutex);
            // The session is in the map before it starts.
            m_clients[clientId] = session;
        }
        session->Start();
        return true;
    } catch (const std::exception& failure) {
        BOOST_LOG_TRIVIAL(warning) << "CBeastWebSocketServer::HandleSocketTransferRequest failed with error:"
                                   << failure.what();
        return false;
    }
}

uint64_t CBeastWebSocketServer::countBrowsersWithoutRtmp()
{
    size_t sessions = 0;
    {
        std::lock_guard<std::mutex> lock(m_clientsMutex);
        sessions = m_clients.size();
    }
    // The two counts are taken at different moments, so the difference is floored at 0.
    const size_t connected = m_consumer->CountRtmpConnectedClients();
    return sessions > connected ? sessions - connected : 0;
}

std::vector<uint32_t> CBeastWebSocketServer::GetClientIds()
{
    std::vector<uint32_t> ids;
    std::lock_guard<std::mutex> lock(m_clientsMutex);
    ids.reserve(m_clients.size());
    for (const auto& [clientId, session] : m_clients) {
        ids.push_back(clientId);
    }
    return ids;
}

std::shared_ptr<CClientSession> CBeastWebSocketServer::findClient(uint32_t clientId)
{
    std::lock_guard<std::mutex> lock(m_clientsMutex);
    const auto found = m_clients.find(clientId);
    return found == m_clients.end() ? nullptr : found->second;
}

void CBeastWebSocketServer::CloseClient(uint32_t clientId)
{
    if (auto session = findClient(clientId)) {
        session->Close();
    }
}

std::pair<std::string, std::string> CBeastWebSocketServer::GetClientInfo(uint32_t clientId)
{
    if (auto session = findClient(clientId)) {
        return {session->GetHostName(), session->GetIp()};
    }
    return {};
}

bool CBeastWebSocketServer::IsPacketDropAllowed(uint32_t clientId)
{
    auto session = findClient(clientId);
    // An unknown client counts as allowing drops.
    return session ? session->IsPacketDropAllowed() : true;
}

void CBeastWebSocketServer::SetPacketDropAllowed(uint32_t clientId, bool allowed)
{
    if (auto session = findClient(clientId)) {
        session->SetPacketDropAllowed(allowed);
    }
}

bool CBeastWebSocketServer::SendText(uint32_t clientId, const std::string& text, int64_t timestamp)
{
    auto session = findClient(clientId);
    if (!session) {
        return false;
    }
    // False only for an unknown client; otherwise the session's queue gives the answer.
    return session->QueueText(QueuedPacket(text.data(), static_cast<uint32_t>(text.size()), timestamp));
}

bool CBeastWebSocketServer::SendBinary(uint32_t clientId, uint64_t streamKey, QueuedPacket frame)
{
    auto session = findClient(clientId);
    if (!session) {
        return false;
    }
    return session->QueueMedia(streamKey, std::move(frame));
}

std::weak_ptr<IMediaOutlet> CBeastWebSocketServer::GetMediaOutlet(uint32_t clientId)
{
    // An unknown client gives an empty weak pointer; the outlet does not keep a session alive.
    return findClient(clientId);
}

bool CBeastWebSocketServer::RemoveClient(uint32_t clientId)
{
    // removed is declared before the lock, so it is destroyed after the lock is released and the
    // session's destructor never runs under the client mutex.
    std::shared_ptr<CClientSession> removed;
    std::lock_guard<std::mutex> lock(m_clientsMutex);
    const auto found = m_clients.find(clientId);
    if (found == m_clients.end()) {
        return false;
    }
    removed = std::move(found->second);
    m_clients.erase(found);
    return true;
}

} // namespace NsBridge
