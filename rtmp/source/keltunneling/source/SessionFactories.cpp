// The exported factories of the tunnelling sessions.

#include "ClientHttpSession.h"
#include "ListenerHttpSession.h"
#include "ServerHttpSession.h"
#include "SessionManager.h"

#include "rtmp/Exception.h"

// Server sessions are built through create, so their flush thread is already running when they are
// returned; this may throw if the thread cannot start.
std::shared_ptr<IHttpSession> createHttpSession(IHttpSession::EHttpSessionType type)
{
    switch (type) {
    case IHttpSession::ServerSession:
        return NsKelTunneling::ServerHttpSession::create();
    case IHttpSession::ClientSession:
        return std::make_shared<NsKelTunneling::ClientHttpSession>();
    default:
        // Any other session type, listener included, is refused here; listeners have their own
        // factory below.
        throw Exception(NsCommon::kErrorUnknownSessionType);
    }
}

std::shared_ptr<ISessionManager> createSessionManager(SessionLimits limits)
{
    return std::make_shared<NsKelTunneling::SessionManager>(limits);
}

std::shared_ptr<IHttpSession> createListenerHttpSession(std::shared_ptr<ISessionManager> manager)
{
    // The listener keeps the manager only as a weak reference.
    return std::make_shared<NsKelTunneling::ListenerHttpSession>(manager);
}
