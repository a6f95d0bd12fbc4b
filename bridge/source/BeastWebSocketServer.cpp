#include "BeastWebSocketServer.h"

#include "SocketHandOver.h"

#include <boost/asio/post.hpp>
#include <boost/log/trivial.hpp>

namespace NsBridge {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

CBeastWebSocketServer::CBeastWebSocketServer(uint16_t port, IWebSocketServerConsumer* consumer,
                                             const CoreSettings& settings)
    : m_consumer(consumer)
    , m_settings(settings)
    , m_keepRunning(asio::make_work_guard(m_loop))
    , m_listener(m_loop)
{
    const tcp::endpoint endpoint(tcp::v4(), port);
    m_listener.open(endpoint.protocol());
    m_listener.set_option(asio::socket_base::reuse_address(true));
    m_listener.bind(endpoint);
    m_listener.listen(asio::socket_base::max_listen_connections);
}

CBeastWebSocketServer::~CBeastWebSocketServer()
{
    std::map<uint32_t, std::shared_ptr<CClientSession>> clients;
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
    while (!m_stopped.load()) {
        try {
            m_loop.run();
            break;
        } catch (const std::exception& failure) {
            BOOST_LOG_TRIVIAL(error) << "CBeastWebSocketServer::Run an exception left the event loop: "
                                     << failure.what();
        }
    }
}

void CBeastWebSocketServer::Stop()
{
    m_stopped.store(true);
    m_keepRunning.reset();
    m_loop.stop();
}

void CBeastWebSocketServer::doAccept()
{
    m_listener.async_accept([self = this](boost::system::error_code error,
                                                                                    tcp::socket socket) {
        if (error == asio::error::operation_aborted || !self->m_listener.is_open()) {
            return;
        }
        self->doAccept();
        boost::system::error_code ignored;
        socket.close(ignored); // browsers come through the hand-over only
    });
}

bool CBeastWebSocketServer::HandleSocketTransferRequest(UniqueFd socket)
{
    const auto inspected = InspectHandedOverSocket(socket.Get());
    if (!inspected) {
        BOOST_LOG_TRIVIAL(warning) << "CBeastWebSocketServer::HandleSocketTransferRequest Socket Invalid "
                                   << (socket ? "not a connected TCP socket" : "none attached");
        return false;
    }
    if (m_stopped.load() || m_loop.stopped()) {
        BOOST_LOG_TRIVIAL(warning) << "CBeastWebSocketServer::HandleSocketTransferRequest We have no context";
        return false;
    }
    const uint32_t clientId = m_nextClientId.fetch_add(1);
    // Shared so that a hand-over the loop never runs still closes its socket.
    auto handedOver = std::make_shared<UniqueFd>(std::move(socket));
    asio::post(m_loop, [this, handedOver, ipv6 = inspected->ipv6, clientId] {
        adopt(std::move(*handedOver), ipv6, clientId);
    });
    return true;
}

void CBeastWebSocketServer::adopt(UniqueFd owned, bool ipv6, uint32_t clientId)
{
    try {
        tcp::socket socket(m_loop);
        socket.assign(ipv6 ? tcp::v6() : tcp::v4(), owned.Get());
        owned.Release();
        socket.remote_endpoint(); // throws when the peer is gone already
        auto session = std::make_shared<CClientSession>(std::move(socket), m_loop, clientId, m_consumer, m_settings);
        {
            std::lock_guard<std::mutex> lock(m_clientsMutex);
            m_clients[clientId] = session;
        }
        session->Start();
    } catch (const std::exception& failure) {
        BOOST_LOG_TRIVIAL(warning) << "CBeastWebSocketServer::HandleSocketTransferRequest failed with error:"
                                   << failure.what();
    }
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
    return session->QueueText(QueuedPacket(text.data(), static_cast<uint32_t>(text.size()), timestamp));
}

bool CBeastWebSocketServer::SendBinary(uint32_t clientId, uint64_t streamKey, const uint8_t* bytes, uint32_t length,
                                       int64_t timestamp)
{
    auto session = findClient(clientId);
    if (!session) {
        return false;
    }
    return session->QueueMedia(streamKey, QueuedPacket(bytes, length, timestamp));
}

bool CBeastWebSocketServer::RemoveClient(uint32_t clientId)
{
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

void CBeastWebSocketServer::EraseClient(uint32_t clientId)
{
    RemoveClient(clientId);
}

} // namespace NsBridge
