#pragma once
// RTMPT sessions: the client end of one tunnelled RTMP connection, the server end, the
// accepted HTTP connections that carry the server's requests, and the sessions of one
// listening port.
//
// Events of a client session (ClientHttpSession): DataReady (0) when its connection should
// fetch; Connected (1), no sheet, when the server opened the session; ConnectFailed (2) with
// the connection's sheet, also after Disconnected; Disconnected (8).
// Events of a server session: DataReady (0) {PropHttpSession}; Disconnected (8), no sheet,
// when its close request is answered or it expired; HttpSessionClosed (5002)
// {PropHttpSession} when its close request is answered.
// Events of a listener session (one accepted connection): DataReady (0);
// HttpSessionCreated (5001) {PropHttpSession: the new server session, PropListenerSession};
// HttpListenerSessionDone (5003) {PropListenerSession}, once, when the connection ended or
// its input was refused.

#include "EventSource.h"
#include "Interface.h"
#include "NetworkIO.h"

#include <cstdint>
#include <memory>
#include <string>

class IHttpSession : public IInterface {
public:
    enum EHttpSessionType : int32_t {
        ServerSession = 0,
        ClientSession = 1,
    };

    // The connection beneath the session: the session becomes its bytes sink and pump and the
    // two observe each other. Called before the connection's threads run.
    virtual void SetNetworkIO(std::shared_ptr<INetworkIO> connection) = 0;
    // The layer above (held weakly) whose bytes the session sends.
    virtual void SetBytesPump(std::weak_ptr<IBytesPump> pump) = 0;
    // The layer above (held weakly) that receives the bytes the session gets.
    virtual void SetBytesSink(std::weak_ptr<IBytesSink> sink) = 0;
    virtual std::string GetSessionId() = 0;
    virtual void SetSessionId(std::string id) = 0;
    // Ends the session. A client session sends its close request and returns when it is
    // answered, the connection is lost, or a bounded wait ran out.
    virtual void Close() = 0;
    // Client: the server's host and port, written as the Host header of every request.
    virtual void SetRemoteHost(std::string host, int port) = 0;
};

// A server session (type 0) or a client session (type 1); another type throws Exception(33).
std::shared_ptr<IHttpSession> createHttpSession(IHttpSession::EHttpSessionType type);

// The RTMPT sessions of one listening port, found by their session ids. Answers interface
// IID_IHttpSession with itself.
class ISessionManager : public IInterface {
public:
    // A new registered server session with a fresh id. Throws Exception(35) when the number of
    // open sessions is at its limit, Exception(4) when the session's thread cannot start.
    virtual std::shared_ptr<IHttpSession> CreateSession() = 0;
    virtual void RemoveSession(std::string id) = 0;
    // The session registered under exactly `id`, or empty.
    virtual std::shared_ptr<IHttpSession> FindSession(std::string id) = 0;
    // Forgets the sessions that had no request for the idle limit and tells each that it ended.
    virtual void RemoveExpiredSessions() = 0;
};

struct SessionLimits {
    unsigned maxSessions = 256;
    unsigned idleExpiryMs = 60000;
};

std::shared_ptr<ISessionManager> createSessionManager(SessionLimits limits = SessionLimits());

// The session of one accepted HTTP connection of an RTMPT server.
std::shared_ptr<IHttpSession> createListenerHttpSession(std::shared_ptr<ISessionManager> manager);
