#include "ListenerHttpSession.h"

#include "ServerHttpSession.h"
#include "SessionInterfaces.h"
#include "SheetAccess.h"

#include "rtmp/Exception.h"
#include "rtmp/HttpMessage.h"
#include "rtmp/Logger.h"
#include "rtmp/Platform.h"

namespace NsKelTunneling {

using namespace NsHttp;
using NsCommon::LogError;

namespace {

HttpCommand commandOf(const std::shared_ptr<IPropertySheet>& request)
{
    return optionalValue<HttpCommand>(request, PropHttpCommand).value_or(Unknown);
}

void setStatusFields(const std::shared_ptr<IPropertySheet>& request, const char* status)
{
    // A request line that was not understood may have stopped before its version.
    if (!hasProperty(request, PropHttpVersion)) {
        setPropertyValue<HttpVer>(request, PropHttpVersion, Http11);
    }
    setPropertyValue<std::string>(request, PropStatusCode, status);
    setPropertyValue<std::string>(request, PropServerHeader, ServerHttpSession::kServerName);
}

} // namespace

ListenerHttpSession::ListenerHttpSession(std::weak_ptr<ISessionManager> manager)
    : m_packetBuilder(createHttpPacketBuilder()), m_sessionManager(std::move(manager))
{
}

ListenerHttpSession::~ListenerHttpSession()
{
    if (m_networkIO) {
        // The connection has ended or is dropped with the listener: nothing is left to drain,
        // and a client that stopped reading must not hold whoever releases this session.
        m_networkIO->Disconnect(true);
    }
}

void ListenerHttpSession::queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id)
{
    answerSessionInterface(result, id, this);
}

void ListenerHttpSession::SetNetworkIO(std::shared_ptr<INetworkIO> connection)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_networkIO = connection;
    }
    linkSessionToConnection(shared_from_this(), connection);
}

// Replies come from the server sessions named by the requests themselves.
void ListenerHttpSession::SetBytesPump(std::weak_ptr<IBytesPump>) {}

void ListenerHttpSession::SetBytesSink(std::weak_ptr<IBytesSink>)
{
    SDK_ASSERT_FAILED();
}

std::string ListenerHttpSession::GetSessionId()
{
    SDK_ASSERT_FAILED();
    return std::string();
}

void ListenerHttpSession::SetSessionId(std::string)
{
    SDK_ASSERT_FAILED();
}

void ListenerHttpSession::OnEvent(EEventId id, std::string, std::shared_ptr<IPropertySheet>)
{
    if (id == DataReady) {
        fireEvent(DataReady, nullptr);
    } else if (id == Disconnected) {
        finish();
    }
}

void ListenerHttpSession::finish()
{
    if (m_done.exchange(true)) {
        return;
    }
    // Requests waiting for a reply on this connection will get none: their sessions forget
    // them (they name this session, which would otherwise keep itself alive).
    std::deque<Reply> unanswered;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        unanswered.swap(m_replyQueue);
    }
    for (const auto& reply : unanswered) {
        if (auto session = reply.session.lock()) {
            session->ForgetRequest(reply.request);
        }
    }
    auto properties = createPropertySheet();
    setPropertyValue<std::shared_ptr<IHttpSession>>(properties, PropListenerSession, shared_from_this());
    fireEvent(HttpListenerSessionDone, properties);
}

// ---- Requests ----------------------------------------------------------------------------

void ListenerHttpSession::push(std::shared_ptr<IByteBuffer> bytes)
{
    if (!bytes || bytes->getSize() == 0 || m_done.load()) {
        return;
    }
    try {
        m_packetBuilder->Append(std::move(bytes), IHttpPacketBuilder::Requests);
        while (m_packetBuilder->HasPacket()) {
            routeRequest(m_packetBuilder->PopPacket());
        }
        return;
    } catch (Exception& e) {
        SDK_LOG(LogError, "[ListenerSession]: Request refused (exception %d); closing the connection", e.getCode());
    } catch (...) {
        SDK_LOG(LogError, "[ListenerSession]: Request handling failed; closing the connection");
    }
    std::shared_ptr<INetworkIO> connection;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        connection = m_networkIO;
    }
    if (connection) {
        // On the reader thread this only asks the threads to stop; the socket is woken too, so
        // a writer blocked on a client that stopped reading ends at once.
        connection->Disconnect(true);
    }
    finish();
}

void ListenerHttpSession::routeRequest(const std::shared_ptr<IPropertySheet>& request)
{
    const HttpCommand command = commandOf(request);
    switch (command) {
    case Open:
    case Ident:
    case Ident2:
        queueReply({request, Reply::EKind::Local, {}});
        return;
    case Idle:
    case Send:
    case NsHttp::Close:
        break;
    default:
        // A request the tunnel does not know is the peer's mistake: answered, not asserted.
        SDK_LOG(LogError, "[ListenerSession]: Unknown RTMPT request; answering 404");
        queueReply({request, Reply::EKind::NotFound, {}});
        return;
    }
    auto manager = m_sessionManager.lock();
    if (!manager) {
        SDK_LOG(LogError, "[ListenerSession]:Session Manager is not alive");
        return;
    }
    const std::string id = optionalValue<std::string>(request, PropSessionId).value_or("");
    auto session = std::dynamic_pointer_cast<ServerHttpSession>(manager->FindSession(id));
    if (!session) {
        SDK_LOG(LogError, "[Http Connection Listener]: Send request with an invalid session ID");
        queueReply({request, Reply::EKind::NotFound, {}});
        return;
    }
    if (!appendReply({request, Reply::EKind::Session, session})) {
        return;
    }
    if (!session->HandleRequest(request)) {
        throw Exception(NsCommon::kErrorHttpRefused);
    }
}

bool ListenerHttpSession::appendReply(Reply reply)
{
    if (reply.kind == Reply::EKind::Session) {
        setPropertyValue<std::shared_ptr<IHttpSession>>(reply.request, PropListenerSession, shared_from_this());
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Once the connection is done nothing waits here any more.
    if (m_done.load()) {
        return false;
    }
    if (m_replyQueue.size() >= kMaxQueuedReplies) {
        // A client that sends without reading the replies: the connection is closed.
        SDK_LOG(LogError, "[ListenerSession]: %u requests wait for their replies; no more taken", kMaxQueuedReplies);
        throw Exception(NsCommon::kErrorHttpRefused);
    }
    m_replyQueue.push_back(std::move(reply));
    return true;
}

void ListenerHttpSession::queueReply(Reply reply)
{
    if (appendReply(std::move(reply))) {
        fireEvent(DataReady, nullptr);
    }
}

// ---- Replies -----------------------------------------------------------------------------

std::shared_ptr<IByteBuffer> ListenerHttpSession::fetch()
{
    Reply head;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_replyQueue.empty()) {
            return nullptr;
        }
        head = m_replyQueue.front();
    }
    // Only this thread takes entries off the queue, so the head stays in place meanwhile.
    auto reply = buildReply(head);
    if (!reply) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_replyQueue.empty() && m_replyQueue.front().request == head.request) {
        m_replyQueue.pop_front();
    }
    return reply;
}

std::shared_ptr<IByteBuffer> ListenerHttpSession::buildReply(const Reply& reply)
{
    switch (reply.kind) {
    case Reply::EKind::NotFound:
        return answerStatus(reply.request, "404");
    case Reply::EKind::Session:
        if (auto session = reply.session.lock()) {
            return session->TakeReply(reply.request);
        }
        return answerStatus(reply.request, "404");
    case Reply::EKind::Local:
        break;
    }
    return commandOf(reply.request) == Open ? answerOpen(reply.request) : answerIdent(reply.request);
}

std::shared_ptr<IByteBuffer> ListenerHttpSession::answerOpen(const std::shared_ptr<IPropertySheet>& request)
{
    auto manager = m_sessionManager.lock();
    if (!manager) {
        SDK_LOG(LogError, "[ListenerSession]:Session Manager is not alive");
        return answerStatus(request, "503");
    }
    std::shared_ptr<IHttpSession> session;
    try {
        session = manager->CreateSession();
    } catch (Exception& e) {
        SDK_LOG(LogError, "[ListenerSession]: No session opened (exception %d)", e.getCode());
        return answerStatus(request, "503");
    }
    setPropertyValue<std::string>(request, PropSessionId, session->GetSessionId());
    setStatusFields(request, kStatusOk);
    auto properties = createPropertySheet();
    setPropertyValue<std::shared_ptr<IHttpSession>>(properties, PropHttpSession, session);
    setPropertyValue<std::shared_ptr<IHttpSession>>(properties, PropListenerSession, shared_from_this());
    // The stack above attaches to the session before the client learns its id.
    fireEvent(HttpSessionCreated, properties);
    return CreateResponse(request);
}

std::shared_ptr<IByteBuffer> ListenerHttpSession::answerIdent(const std::shared_ptr<IPropertySheet>& request)
{
    setPropertyValue<std::shared_ptr<IByteBuffer>>(request, PropPayload, bufferOfText(Platform::GetHostName()));
    setStatusFields(request, kStatusOk);
    setPropertyValue<std::string>(request, PropContentType, "text/plain");
    return CreateResponse(request);
}

std::shared_ptr<IByteBuffer> ListenerHttpSession::answerStatus(const std::shared_ptr<IPropertySheet>& request,
                                                              const char* status)
{
    setStatusFields(request, status);
    return CreateResponse(request);
}

} // namespace NsKelTunneling
