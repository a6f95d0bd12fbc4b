#pragma once
// The RTMPT listener: every accepted socket gets a ConnectionIO with a listener HTTP session
// on top; NewConnection {PropHttpSession} announces each tunnelling session that an open
// request creates. A reaper thread releases the listener sessions whose connection ended (which
// disconnects them) and expires idle tunnelling sessions.

#include "AcceptingListener.h"

#include "rtmp/HttpSession.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class HttpConnectionListener final : public AcceptingListener {
public:
    static constexpr unsigned kReapPeriodMs = 100;
    // Connections served at once; a further one is closed as soon as it is accepted.
    static constexpr size_t kMaxLiveConnections = 1024;
    void setMaxLiveConnections(size_t count) { m_maxLiveConnections = count; }

    explicit HttpConnectionListener(int listenerType, SessionLimits limits = SessionLimits());
    ~HttpConnectionListener() override;

    // HttpSessionCreated and HttpListenerSessionDone of the listener sessions, HttpSessionClosed
    // of the announced tunnelling sessions.
    void OnEvent(EEventId id, std::string name, std::shared_ptr<IPropertySheet> properties) override;

    size_t liveSessionCount();
    const std::shared_ptr<ISessionManager>& sessionManager() const { return m_sessionManager; }

private:
    struct ReaperState {
        OwnedEvent wake;
        std::atomic<bool> stopped{false};
    };
    struct ReaperStart;

    void onListening() override;
    void announce(int socket) override;
    static unsigned reaperMain(void* argument);
    // Releases the finished listener sessions and expires idle tunnelling sessions.
    void reap();

    std::shared_ptr<ISessionManager> m_sessionManager;
    std::mutex m_lock; // guards the live sessions and the reap list
    std::vector<std::shared_ptr<IHttpSession>> m_liveSessions;
    std::atomic<size_t> m_maxLiveConnections{kMaxLiveConnections};
    std::vector<std::shared_ptr<IHttpSession>> m_reapList;
    std::shared_ptr<ReaperState> m_reaperState = std::make_shared<ReaperState>();
    OwnedThread m_reaperThread;
};
