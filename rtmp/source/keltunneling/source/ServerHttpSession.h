#pragma once
// The server end of one RTMPT session. It keeps the session's unanswered requests in sequence
// order and answers each, when it is due, with the RTMP bytes the stack above has ready (or
// an empty reply whose interval byte paces the client's polling); the bytes that send
// requests carry go up into the stack.
//
// A request is due at once for idle and close, when the stack reports output, or after it
// waited kFlushAgeMs. The connection that carried it (its listener session, PropListenerSession)
// is woken with DataReady {PropHttpSession} and takes the reply with TakeReply.

#include "PeriodicThread.h"

#include "rtmp/HttpSession.h"
#include "rtmp/Platform.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace NsKelTunneling {

// Milliseconds on a clock that only moves on (Platform::GetTime); tests give their own.
using SessionClock = std::function<unsigned()>;

class ServerHttpSession final : public IHttpSession,
                                public IBytesSink,
                                public IBytesPump,
                                public IEventObserver,
                                public EventSourceImpl,
                                public std::enable_shared_from_this<ServerHttpSession> {
public:
    static constexpr unsigned kFlushAgeMs = 100;
    static constexpr unsigned kMaxPendingRequests = 64;
    static constexpr unsigned kSendWaitMs = 1000;
    static constexpr const char* kServerName = "KELServer/1.0";

    // A new session with its flush thread running; Exception(4) when the thread cannot start.
    // Its activity is timed by `clock`.
    static std::shared_ptr<ServerHttpSession> create(SessionClock clock = &Platform::GetTime);
    ~ServerHttpSession() override;

    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override;
    void SetNetworkIO(std::shared_ptr<INetworkIO> connection) override;
    void SetBytesPump(std::weak_ptr<IBytesPump> pump) override;
    void SetBytesSink(std::weak_ptr<IBytesSink> sink) override;
    std::string GetSessionId() override;
    void SetSessionId(std::string id) override;
    void Close() override {}
    void SetRemoteHost(std::string, int) override {}

    // Passes RTMP bytes up to the stack.
    void push(std::shared_ptr<IByteBuffer> bytes) override;
    // The reply to the oldest request when it is due; empty otherwise.
    std::shared_ptr<IByteBuffer> fetch() override;
    // DataReady of the stack: the oldest request not yet due becomes due.
    void OnEvent(EEventId id, std::string name, std::shared_ptr<IPropertySheet> properties) override;

    // Takes over an idle, send or close request (its PropListenerSession set). False when the
    // session already holds kMaxPendingRequests unanswered requests.
    bool HandleRequest(const std::shared_ptr<IPropertySheet>& request);
    // The reply to `request` once it is due (the request is then answered); empty before.
    std::shared_ptr<IByteBuffer> TakeReply(const std::shared_ptr<IPropertySheet>& request);
    // Drops an unanswered request whose connection has gone.
    void ForgetRequest(const std::shared_ptr<IPropertySheet>& request);
    // The session had no request for too long: its requests are dropped and it reports
    // Disconnected.
    void Expire();
    // The clock's time of the last request (or of the creation).
    unsigned lastActivity() const { return m_lastActivity.load(); }
    // The delay that the latest empty reply announced (0 after a data reply), in milliseconds.
    unsigned emptyReplyDelay() const;

private:
    // Unanswered requests by sequence number, then arrival.
    using Key = std::pair<uint32_t, uint64_t>;
    struct Pending {
        std::shared_ptr<IPropertySheet> request;
        bool due = false;
    };

    explicit ServerHttpSession(SessionClock clock);

    // Marks the oldest request that is not yet due; wakes its connection.
    void respondToOldest();
    // Marks every request that waited kFlushAgeMs, oldest first, up to the first younger one.
    void flushOldRequests();
    // Marks every unanswered request due.
    void respondToAll();
    void wake(const std::vector<std::shared_ptr<IPropertySheet>>& requests);
    void waitUntilNothingPending();
    // Removes `request` from the unanswered ones (when due, with `onlyWhenDue`); false when
    // it was not there.
    bool removePending(const std::shared_ptr<IPropertySheet>& request, bool onlyWhenDue);

    std::shared_ptr<IByteBuffer> buildReply(const std::shared_ptr<IPropertySheet>& request);
    std::shared_ptr<IByteBuffer> createDataReply(const std::shared_ptr<IPropertySheet>& request,
                                                 std::shared_ptr<IByteBuffer> data);
    std::shared_ptr<IByteBuffer> createEmptyReply(const std::shared_ptr<IPropertySheet>& request);
    std::shared_ptr<IByteBuffer> createCloseReply(const std::shared_ptr<IPropertySheet>& request);
    std::shared_ptr<IBytesPump> pump();

    mutable std::mutex m_mutex; // guards the pending requests, the links and the id
    std::condition_variable m_answered;
    std::map<Key, Pending> m_pending;
    uint64_t m_arrivals = 0;
    std::weak_ptr<IBytesSink> m_rtmpSink;
    std::weak_ptr<IBytesPump> m_rtmpPump;
    std::string m_sessionId;
    std::atomic<int> m_emptyReplyCount{0};
    std::atomic<bool> m_clientHasSent{false};
    const SessionClock m_clock;
    std::atomic<unsigned> m_lastActivity;
    PeriodicThread m_flushThread;
};

} // namespace NsKelTunneling
