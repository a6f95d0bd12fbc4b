/*
 * Keeps the RTMPT server sessions of one manager in a map keyed by session id, guarded by one
 * mutex. CreateSession refuses once the map holds maxSessions entries. Otherwise it builds a
 * ServerHttpSession on the shared clock, gives it a random id not yet in the map, and registers
 * it. FindSession and RemoveSession look up or erase by id under the same lock.
 * RemoveExpiredSessions takes idle sessions out of the map under the lock, then calls Expire on
 * each one after releasing it.
 */
#include "SessionManager.h"

#include "ServerHttpSession.h"
#include "SessionId.h"

#include "rtmp/Exception.h"
#include "rtmp/LogText.h"
#include "rtmp/Logger.h"

#include <vector>

namespace NsKelTunneling {

SessionManager::SessionManager(SessionLimits limits, SessionClock clock) : m_limits(limits), m_clock(std::move(clock))
{
}

void SessionManager::queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id)
{
    NsCommon::answerQuery<NsCommon::Offer<ISessionManager, IID_IHttpSession>>(result, id, this);
}

std::shared_ptr<IHttpSession> SessionManager::CreateSession()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The limit check and the emplace below run under one lock, so two concurrent callers cannot
    // both pass the check at the last free place; with maxSessions 0 every call throws.
    if (m_sessions.size() >= m_limits.maxSessions) {
        SDK_LOG(NsCommon::LogError, "[SessionManager]: %u sessions are open already; no new session",
                m_limits.maxSessions);
        throw Exception(NsCommon::kErrorNoSession);
    }
    auto session = ServerHttpSession::create(m_clock);
    // The id is drawn while the lock is still held, so no other CreateSession can register the
    // same id between this choice and the emplace.
    const std::string id = newSessionId();
    session->SetSessionId(id);
    m_sessions.emplace(id, session);
    return session;
}

std::string SessionManager::newSessionId()
{
    // Draws again until the encoded id is absent from the map; this is only sound with m_mutex
    // held by the caller, which keeps the map from changing between the check and the insert.
    for (;;) {
        std::string id = EncodeSessionId(randomSessionIdBytes());
        if (m_sessions.find(id) == m_sessions.end()) {
            return id;
        }
    }
}

void SessionManager::RemoveSession(std::string id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Erasing an unknown id leaves the map unchanged and does not throw.
    m_sessions.erase(id);
}

std::shared_ptr<IHttpSession> SessionManager::FindSession(std::string id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_sessions.find(id);
    // An unknown id yields null rather than throwing.
    return found == m_sessions.end() ? nullptr : found->second;
}

void SessionManager::RemoveExpiredSessions()
{
    std::vector<std::shared_ptr<ServerHttpSession>> expired;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The clock is read once, so every session in this sweep is judged against the same
        // instant.
        const unsigned now = m_clock();
        for (auto entry = m_sessions.begin(); entry != m_sessions.end();) {
            // Reaching the limit exactly counts as expired: with now 90000, lastActivity 30000 and
            // idleExpiryMs 60000, the difference is 60000 and the session goes.
            if (now - entry->second->lastActivity() >= m_limits.idleExpiryMs) {
                expired.push_back(entry->second);
                // erase returns the next iterator, which keeps the walk valid while entries are
                // removed.
                entry = m_sessions.erase(entry);
            } else {
                ++entry;
            }
        }
    }
    // Expire runs after the lock is released, so a session's expiry can call back into this
    // manager without deadlocking on the non-recursive std::mutex; the vector keeps each session
    // alive once the map has dropped it.
    for (const auto& session : expired) {
        SDK_LOG(NsCommon::LogTrace, "[SessionManager]: Session %s expired",
                NsCommon::logText(session->GetSessionId()).c_str());
        session->Expire();
    }
}

} // namespace NsKelTunneling
