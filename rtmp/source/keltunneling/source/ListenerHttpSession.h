#pragma once
// One accepted HTTP connection of an RTMPT server: parses the requests that arrive on it,
// answers open and ident requests itself, hands idle, send and close requests to the server
// session their id names (404 for an unknown id), and gives the connection's writer the
// replies in the order the requests arrived.

#include "rtmp/HttpPacketBuilder.h"
#include "rtmp/HttpSession.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

namespace NsKelTunneling {

class ServerHttpSession;

class ListenerHttpSession final : public IHttpSession,
                                  public IBytesPump,
                                  public IBytesSink,
                                  public IEventObserver,
                                  public EventSourceImpl,
                                  public std::enable_shared_from_this<ListenerHttpSession> {
public:
    static constexpr unsigned kMaxQueuedReplies = 1024;

    explicit ListenerHttpSession(std::weak_ptr<ISessionManager> manager);
    ~ListenerHttpSession() override;

    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override;
    void SetNetworkIO(std::shared_ptr<INetworkIO> connection) override;
    void SetBytesPump(std::weak_ptr<IBytesPump> pump) override;
    void SetBytesSink(std::weak_ptr<IBytesSink> sink) override;
    std::string GetSessionId() override;
    void SetSessionId(std::string id) override;
    void Close() override {}
    void SetRemoteHost(std::string, int) override {}

    // Received bytes (the connection's reader thread).
    void push(std::shared_ptr<IByteBuffer> bytes) override;
    // The next reply whose turn has come, or empty (the connection's writer thread).
    std::shared_ptr<IByteBuffer> fetch() override;
    // DataReady from a server session wakes the writer; Disconnected of the connection ends
    // this session.
    void OnEvent(EEventId id, std::string name, std::shared_ptr<IPropertySheet> properties) override;

private:
    // One request waiting for its reply on this connection.
    struct Reply {
        enum class EKind { Local, NotFound, Session };
        std::shared_ptr<IPropertySheet> request;
        EKind kind;
        std::weak_ptr<ServerHttpSession> session;
    };

    void routeRequest(const std::shared_ptr<IPropertySheet>& request);
    // Appends to the reply queue unless the connection is done; false when it is. A full
    // queue throws Exception(28).
    bool appendReply(Reply reply);
    // Appends and wakes the writer.
    void queueReply(Reply reply);
    // The reply to `reply`'s request, or empty while a server session's reply is not due.
    std::shared_ptr<IByteBuffer> buildReply(const Reply& reply);
    std::shared_ptr<IByteBuffer> answerOpen(const std::shared_ptr<IPropertySheet>& request);
    std::shared_ptr<IByteBuffer> answerIdent(const std::shared_ptr<IPropertySheet>& request);
    std::shared_ptr<IByteBuffer> answerStatus(const std::shared_ptr<IPropertySheet>& request, const char* status);
    // Reports once that this connection is done.
    void finish();

    std::mutex m_mutex; // guards the reply queue and the connection
    std::deque<Reply> m_replyQueue;
    std::shared_ptr<INetworkIO> m_networkIO;
    std::shared_ptr<IHttpPacketBuilder> m_packetBuilder; // the reader thread's alone
    std::weak_ptr<ISessionManager> m_sessionManager;
    std::atomic<bool> m_done{false};
};

} // namespace NsKelTunneling
