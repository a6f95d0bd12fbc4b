/*
 * RTMPT listener built on AcceptingListener. Each accepted socket becomes a ConnectionIO inside a
 * listener HTTP session from the session manager. The session is kept in m_liveSessions, which is
 * capped by m_maxLiveConnections, and is subscribed for session events. HttpSessionCreated is
 * fired again as NewConnection, HttpSessionClosed drops the session from the manager, and
 * HttpListenerSessionDone queues it on m_reapList. A reaper thread started by onListening calls
 * reap every kReapPeriodMs, which releases the queued sessions and expires the manager's sessions.
 * m_lock guards both lists across the accept, event and reaper threads.
 */
#include "HttpConnectionListener.h"

#include "../../CatchAll.h"
#include "../../posix/ConnectionIO.h"
#include "../../posix/UniqueFd.h"

#include "rtmp/Exception.h"
#include "rtmp/Logger.h"

#include <algorithm>

namespace {

// Order follows Texts: the prefix for other lines, then the bind and listen formats, each taking
// port, error and error text.
const AcceptingListener::Texts kHttpListenerTexts = {
    "[HttpConnectionListener]: ",
    "[HTTPConnectionListener]: Not able to bind socket with port %d. Error Code %d (%s)",
    "[HttpConnectionListener]: Failed to listen on this port %d. Error Code %d (%s)",
};

} // namespace

// The weak pointer lets the reaper end once the listener is gone; the state block is shared so the
// stop flag and wake event outlive the listener.
struct HttpConnectionListener::ReaperStart {
    std::weak_ptr<HttpConnectionListener> listener;
    std::shared_ptr<ReaperState> state;
};

HttpConnectionListener::HttpConnectionListener(int listenerType, SessionLimits limits)
    : AcceptingListener(listenerType, ProtocolRtmpt, kHttpListenerTexts),
      m_sessionManager(createSessionManager(limits))
{
}

HttpConnectionListener::~HttpConnectionListener()
{
    // Accepting stops first, so no announce or onListening runs while the reaper is being stopped.
    // The stop flag is set before the wake, so a woken reaper sees it at the top of its loop.
    stopAccepting();
    m_reaperState->stopped.store(true);
    m_reaperState->wake.set();
    // Never waits for itself when released on the reaper thread.
    m_reaperThread.join();
}

size_t HttpConnectionListener::liveSessionCount()
{
    // Taken under the lock because the accept thread, the event callbacks and the reaper all
    // change the list.
    std::lock_guard<std::mutex> lock(m_lock);
    return m_liveSessions.size();
}

void HttpConnectionListener::onListening()
{
    // Runs on the accept thread. If thread creation fails, the block is freed and the throw
    // reaches acceptMain, which ends accepting.
    auto* start = new ReaperStart{std::static_pointer_cast<HttpConnectionListener>(shared_from_this()),
                                  m_reaperState};
    m_reaperThread = OwnedThread(Platform::Threading::CreateThread(&HttpConnectionListener::reaperMain, start));
    if (!m_reaperThread) {
        delete start;
        throw Exception(NsCommon::kErrorNoThread);
    }
}

unsigned HttpConnectionListener::reaperMain(void* argument)
{
    std::unique_ptr<ReaperStart> start(static_cast<ReaperStart*>(argument));
    while (!start->state->stopped.load()) {
        // The strong reference lasts only through reap and is dropped before the wait. If it was
        // the last one, the destructor runs on this thread.
        if (auto listener = start->listener.lock()) {
            listener->reap();
        } else {
            break;
        }
        start->state->wake.wait(kReapPeriodMs);
    }
    return 0;
}

void HttpConnectionListener::reap()
{
    std::vector<std::shared_ptr<IHttpSession>> released;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // A queued session that is no longer in the live list is skipped, so a duplicate entry
        // releases nothing twice.
        for (const auto& done : m_reapList) {
            const auto found = std::find(m_liveSessions.begin(), m_liveSessions.end(), done);
            if (found != m_liveSessions.end()) {
                released.push_back(std::move(*found));
                m_liveSessions.erase(found);
            }
        }
        m_reapList.clear();
    }
    // Released outside the lock: a released listener session disconnects its connection.
    released.clear();
    // Called every round, whether or not any session was queued.
    m_sessionManager->RemoveExpiredSessions();
}

void HttpConnectionListener::announce(int socket)
{
    UniqueFd accepted(socket);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Over the cap, returning lets `accepted` close the new socket before any object is built
        // for it.
        if (m_liveSessions.size() >= m_maxLiveConnections) {
            SDK_LOG(NsCommon::LogError, "[HttpConnectionListener]: %zu connections are served already; closing a new one",
                    m_liveSessions.size());
            return; // the accepted socket closes with `accepted`
        }
    }
    std::shared_ptr<ConnectionIO> connection;
    std::shared_ptr<IHttpSession> session;
    const auto caught = runCatching([&] {
        connection = std::make_shared<ConnectionIO>();
        // release() runs before AdoptSocket, so from here on the connection owns the socket, not
        // `accepted`.
        connection->AdoptSocket(accepted.release());
        session = createListenerHttpSession(m_sessionManager);
        session->SetNetworkIO(connection);
        {
            std::lock_guard<std::mutex> lock(m_lock);
            // The session joins the live list before subscriptions and StartIO, so a done event
            // raised by started I/O finds it there to reap.
            m_liveSessions.push_back(session);
        }
        auto self = shared_from_this();
        subscribeEvent(session, self, "", HttpSessionCreated);
        subscribeEvent(session, self, "", HttpListenerSessionDone);
        connection->StartIO();
    });
    if (!caught) {
        return;
    }
    // On failure the exception is logged, the connection is disconnected if it was made, and the
    // session is taken back out of the live list.
    logAnnounceFailure(caught->sdk, caught->code, caught->text);
    if (connection) {
        connection->Disconnect(false);
    }
    if (session) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_liveSessions.erase(std::remove(m_liveSessions.begin(), m_liveSessions.end(), session), m_liveSessions.end());
    }
}

void HttpConnectionListener::OnEvent(EEventId id, std::string, std::shared_ptr<IPropertySheet> properties)
{
    switch (id) {
    case HttpSessionCreated: {
        // An event without a session property is ignored.
        auto session = getPropertyValue<std::shared_ptr<IHttpSession>>(properties, PropHttpSession);
        if (!session) {
            return;
        }
        auto announcement = createPropertySheet();
        setPropertyValue<std::shared_ptr<IHttpSession>>(announcement, PropHttpSession, session);
        fireEvent(NewConnection, announcement);
        // The session is subscribed for HttpSessionClosed only after NewConnection has been fired
        // for it.
        subscribeEvent(session, shared_from_this(), "", HttpSessionClosed);
        break;
    }
    case HttpSessionClosed:
        if (auto session = getPropertyValue<std::shared_ptr<IHttpSession>>(properties, PropHttpSession)) {
            // Removed from the manager by the session's id.
            m_sessionManager->RemoveSession(session->GetSessionId());
        }
        break;
    case HttpListenerSessionDone:
        // Read from PropListenerSession, not PropHttpSession. The session is only queued here; the
        // reaper releases it later, outside this callback.
        if (auto session = getPropertyValue<std::shared_ptr<IHttpSession>>(properties, PropListenerSession)) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_reapList.push_back(std::move(session));
        }
        break;
    default:
        break;
    }
}
