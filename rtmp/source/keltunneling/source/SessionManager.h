#pragma once
// The RTMPT sessions of one listening port, by session id.

#include "ServerHttpSession.h"

#include "rtmp/HttpSession.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace NsKelTunneling {

class SessionManager final : public ISessionManager, public std::enable_shared_from_this<SessionManager> {
public:
    // Sessions idle for `limits.idleExpiryMs` on `clock` expire.
    explicit SessionManager(SessionLimits limits, SessionClock clock = &Platform::GetTime);

    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override;
    std::shared_ptr<IHttpSession> CreateSession() override;
    void RemoveSession(std::string id) override;
    std::shared_ptr<IHttpSession> FindSession(std::string id) override;
    void RemoveExpiredSessions() override;

private:
    // A random id that no registered session has (the lock held).
    std::string newSessionId();

    const SessionLimits m_limits;
    const SessionClock m_clock;
    std::mutex m_mutex; // guards the map
    std::map<std::string, std::shared_ptr<ServerHttpSession>> m_sessions;
};

} // namespace NsKelTunneling
