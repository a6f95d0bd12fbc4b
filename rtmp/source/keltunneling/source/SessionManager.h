#pragma once
// The RTMPT sessions of one listening port, by session id.

#include "rtmp/HttpSession.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace NsKelTunneling {

class ServerHttpSession;

class SessionManager final : public ISessionManager, public std::enable_shared_from_this<SessionManager> {
public:
    explicit SessionManager(SessionLimits limits);

    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override;
    std::shared_ptr<IHttpSession> CreateSession() override;
    void RemoveSession(std::string id) override;
    std::shared_ptr<IHttpSession> FindSession(std::string id) override;
    void RemoveExpiredSessions() override;

private:
    // A random id that no registered session has (the lock held).
    std::string newSessionId();

    const SessionLimits m_limits;
    std::mutex m_mutex; // guards the map
    std::map<std::string, std::shared_ptr<ServerHttpSession>> m_sessions;
};

} // namespace NsKelTunneling
