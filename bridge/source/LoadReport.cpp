// The core server's two background threads: the load report in shared memory (with the
// heartbeats) once a second, and the disconnection of browsers that hold a WebSocket without
// an RTMP connection for longer than IdleWebSocketDuration.

#include "bridge/BrowserJson.h"
#include "bridge/CalvaneServer.h"
#include "bridge/CanonicalRtmpUrl.h"
#include "bridge/LogText.h"
#include "bridge/SteadyClock.h"

#include "platform/Tick.h"

#include <boost/log/trivial.hpp>

#include <unistd.h>

#include <algorithm>
#include <vector>

namespace NsBridge {

namespace {

// The largest cut at or before `cut` that splits no UTF-8 sequence.
size_t BoundaryAtOrBefore(const std::string& text, size_t cut)
{
    while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut; // not inside a UTF-8 sequence
    }
    return cut;
}

// The length of `text` as a JSON string in the report, quotes and escapes included.
size_t JsonLength(const std::string& text)
{
    return ToCompactJson(Json::Value(text)).size();
}

// The longest head of `url`, ending at a character boundary, that takes at most `budget` bytes
// as a JSON string (escapes make one byte up to six).
std::string CutToJsonLength(const std::string& url, size_t budget)
{
    if (JsonLength(url) <= budget) {
        return url;
    }
    size_t fits = 0;
    size_t tooLong = url.size();
    while (tooLong - fits > 1) {
        const size_t middle = fits + (tooLong - fits) / 2;
        if (JsonLength(url.substr(0, BoundaryAtOrBefore(url, middle))) <= budget) {
            fits = middle;
        } else {
            tooLong = middle;
        }
    }
    return url.substr(0, BoundaryAtOrBefore(url, fits));
}

} // namespace

std::string ReportedRtmpUrl(const std::string& url)
{
    std::string shown = urlWithoutCredentials(url);
    if (shown.size() > kReportedUrlBytes) {
        shown.resize(BoundaryAtOrBefore(shown, kReportedUrlBytes));
    }
    return shown;
}

std::string FitConnectionDetails(Json::Value details, size_t capacity)
{
    std::string text = ToCompactJson(details);
    Json::Value& connections = details["c"];
    if (text.size() <= capacity || !connections.isArray() || connections.empty()) {
        return text;
    }
    // Every connection gets the same share of what the details leave for urls.
    std::vector<std::string> urls;
    for (Json::Value& connection : connections) {
        urls.push_back(connection["url"].asString());
        connection["url"] = "";
    }
    const size_t withEmptyUrls = ToCompactJson(details).size();
    if (withEmptyUrls <= capacity) {
        const size_t share = (capacity - withEmptyUrls) / connections.size() + JsonLength("");
        for (Json::ArrayIndex index = 0; index < connections.size(); ++index) {
            connections[index]["url"] = CutToJsonLength(urls[index], share);
        }
        text = ToCompactJson(details);
        if (text.size() <= capacity) {
            return text;
        }
    }
    for (Json::Value& connection : connections) {
        connection.removeMember("url");
    }
    return ToCompactJson(details);
}

bool CCalvaneServer::sleepUnlessStopped(int64_t milliseconds)
{
    std::unique_lock<std::mutex> lock(m_stopMutex);
    return !m_stopWake.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return m_stop.load(); });
}

void CCalvaneServer::loadReportLoop()
{
    uint32_t pass = 0;
    while (!m_stop.load()) {
        writeLoadReport();
        writeConnectionDetails();
        if (pass % 2 == 0) {
            sendHeartbeats();
            pass = 0;
        }
        ++pass;
        if (!sleepUnlessStopped(1000)) {
            break;
        }
    }
}

void CCalvaneServer::writeLoadReport()
{
    const uint64_t tick = GetTickCount64();
    // The count is of every socket the worker holds: the browsers with a handler, and the
    // sessions still in their upgrade, which the supervisor no longer counts as hand-overs once
    // it has read this report. The sessions are listed after the tick, so a hand-over that
    // ended before it is in the list unless its socket has closed since.
    const auto server = webSocketServer();
    const std::vector<uint32_t> sessions = server ? server->GetClientIds() : std::vector<uint32_t>{};
    HandlerMap purged;
    uint64_t count = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto entry = m_handlers.begin(); entry != m_handlers.end();) {
            if (entry->second->isDisconnected()) {
                purged.insert(m_handlers.extract(entry++));
            } else {
                ++entry;
            }
        }
        count = m_handlers.size() +
                static_cast<uint64_t>(std::count_if(sessions.begin(), sessions.end(), [this](uint32_t clientId) {
                    return !m_handlers.contains(clientId);
                }));
    }
    purged.clear();
    BOOST_LOG_TRIVIAL(debug) << "Writing current load data";
    if (!m_sharedMemory->WriteHead(tick, count)) {
        BOOST_LOG_TRIVIAL(error) << "Failed to write Shared mem values for " << m_sharedMemory->GetWriteFailureCount()
                                 << " times.";
    }
}

void CCalvaneServer::writeConnectionDetails()
{
    Json::Value details;
    details["pid"] = Json::UInt(::getpid());
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        details["cC"] = Json::UInt(m_handlers.size());
        if (!m_handlers.empty()) {
            Json::Value& connections = details["c"];
            for (const auto& [clientId, handler] : m_handlers) {
                Json::Value connection;
                connection["wT"] = Json::Int64(handler->getConnectionAgeMs());
                connection["rT"] = Json::Int64(handler->getRtmpConnectionAgeMs());
                connection["url"] = ReportedRtmpUrl(handler->getRtmpUrl());
                connection["soC"] = Json::UInt(handler->getSharedObjectCount());
                connection["nsC"] = Json::UInt(handler->getNetStreamCount());
                connection["wsU"] = Json::UInt64(handler->getWsUpBytes());
                connection["wsD"] = Json::UInt64(handler->getWsDownBytes());
                connection["rU"] = Json::UInt64(handler->getRtmpUpBytes());
                connection["rD"] = Json::UInt64(handler->getRtmpDownBytes());
                connections.append(connection);
            }
        }
    }
    const uint32_t regionSize = m_sharedMemory->GetSize();
    const size_t capacity = regionSize > CSharedMemory::kBlobOffset ? regionSize - CSharedMemory::kBlobOffset : 0;
    const std::string text = FitConnectionDetails(std::move(details), capacity);
    if (!m_sharedMemory->WriteBlob(text.data(), static_cast<uint32_t>(text.size()))) {
        BOOST_LOG_TRIVIAL(error) << "Could not write Connection details to shared mem with details size of "
                                 << text.size() << " and shared mem size of " << m_sharedMemory->GetSize();
    }
}

void CCalvaneServer::sendHeartbeats()
{
    std::vector<std::pair<uint32_t, std::string>> targets;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& [clientId, handler] : m_handlers) {
            if (handler->isHeartbeatEnabled()) {
                targets.emplace_back(clientId, handler->getClientIp());
            }
        }
    }
    auto server = webSocketServer();
    if (!server) {
        return;
    }
    for (const auto& [clientId, ip] : targets) {
        BOOST_LOG_TRIVIAL(debug) << "Sending heartbeat for " << ip;
        server->SendText(clientId, kHeartbeatText, NowNanoseconds());
    }
}

void CCalvaneServer::idleCheckLoop()
{
    const int64_t idleSeconds = m_settings.IdleWebSocketDuration;
    const int64_t periodSeconds = idleSeconds >= 100 ? idleSeconds / 10 : 10;
    while (!m_stop.load()) {
        disconnectIdleClients();
        if (!sleepUnlessStopped(periodSeconds * 1000)) {
            break;
        }
    }
}

void CCalvaneServer::disconnectIdleClients()
{
    struct IdleClient {
        uint32_t clientId;
        std::shared_ptr<IConnectionHandler> handler;
        int64_t ageMs;
    };
    std::vector<IdleClient> idle;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& [clientId, handler] : m_handlers) {
            const int64_t ageMs = handler->getConnectionAgeMs();
            if (!handler->isRtmpConnected() && ageMs > m_settings.IdleWebSocketDuration * 1000) {
                idle.push_back({clientId, handler, ageMs});
            }
        }
    }
    Json::Value reply;
    reply["type"] = "WSFunc";
    reply["method"] = "onError";
    reply["status"] = "idle Timeout";
    const std::string replyText = ToCompactJson(reply);
    for (const IdleClient& client : idle) {
        BOOST_LOG_TRIVIAL(info) << "Disconnecting client " << LogText(client.handler->getClientHostName())
                                << " ConnectionId=" << client.handler->getConnectionId() << " at "
                                << client.handler->getClientIp() << " for being idle for " << client.ageMs / 1000
                                << " seconds";
        sendTextMessage(client.clientId, replyText, NowNanoseconds());
        closeClient(client.clientId);
    }
    // Dropping the references here may destroy a handler that went meanwhile; no lock is held.
}

} // namespace NsBridge
