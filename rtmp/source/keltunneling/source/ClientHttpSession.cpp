/*
 * Runs the client end of an HTTP tunnel, wrapping outgoing bytes in POST requests and unwrapping
 * the replies. `fetch` is called by the writer after each DataReady event and builds an open,
 * send, idle or close request according to the atomic `m_state`, which moves from Created to
 * Opening, Open, Closing and CloseSent. Replies pushed in are parsed by the packet builder.
 * `onReply` then routes each one by state: the open reply carries the session id, later replies
 * carry an interval byte and data for the sink, and an even first byte while closing acknowledges
 * the close. A polling thread marks an idle request as due once the interval passes without a
 * reply. `Close` waits on a condition variable until `finishClose` reports the acknowledgement or
 * a lost connection, and `m_linksMutex` guards the links, the session id and the host header.
 */
#include "ClientHttpSession.h"

#include "SessionInterfaces.h"
#include "SheetAccess.h"

#include "rtmp/Exception.h"
#include "rtmp/HttpMessage.h"
#include "rtmp/LogText.h"
#include "rtmp/Logger.h"
#include "rtmp/Platform.h"

#include <algorithm>
#include <chrono>

namespace NsKelTunneling {

using namespace NsHttp;
using NsCommon::LogError;

namespace {

// Characters a server-chosen session id may hold: it goes into every later request path.
bool isPlainSessionId(const std::string& id)
{
    // Accepts 1 to kMaxSessionIdLength characters, drawn from ASCII letters, digits and "+/=_.-".
    // For example, "ab12_x" passes, while "a b" fails on its space.
    return !id.empty() && id.size() <= ClientHttpSession::kMaxSessionIdLength &&
           std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      std::string_view("+/=_.-").find(c) != std::string_view::npos;
           });
}

// Logs the reason and then throws the HTTP-refused error, so the caller never continues past a bad
// reply.
[[noreturn]] void refuseReply(const char* what)
{
    SDK_LOG(LogError, "[HTTP Session]: %s", what);
    throw Exception(NsCommon::kErrorHttpRefused);
}

} // namespace

ClientHttpSession::ClientHttpSession() : m_packetBuilder(createHttpPacketBuilder()) {}

ClientHttpSession::~ClientHttpSession()
{
    // Stopping the poll thread here keeps its callback from running after the session is gone.
    m_pollThread.stop();
}

void ClientHttpSession::queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id)
{
    answerSessionInterface(result, id, this);
}

void ClientHttpSession::SetNetworkIO(std::shared_ptr<INetworkIO> connection)
{
    {
        std::lock_guard<std::mutex> lock(m_linksMutex);
        m_connection = connection;
    }
    // This call comes after the lock is released, and it needs the session to be owned by a
    // shared_ptr already, because of `shared_from_this`.
    linkSessionToConnection(shared_from_this(), connection);
}

void ClientHttpSession::SetBytesPump(std::weak_ptr<IBytesPump> pump)
{
    std::lock_guard<std::mutex> lock(m_linksMutex);
    m_pump = std::move(pump);
}

void ClientHttpSession::SetBytesSink(std::weak_ptr<IBytesSink> sink)
{
    std::lock_guard<std::mutex> lock(m_linksMutex);
    m_sink = std::move(sink);
}

std::string ClientHttpSession::GetSessionId()
{
    std::lock_guard<std::mutex> lock(m_linksMutex);
    return m_sessionId;
}

void ClientHttpSession::SetSessionId(std::string id)
{
    std::lock_guard<std::mutex> lock(m_linksMutex);
    m_sessionId = std::move(id);
}

void ClientHttpSession::SetRemoteHost(std::string host, int port)
{
    // An address containing ':' that is not already bracketed gets brackets, and port 80 is left
    // out. For example, ("::1", 8080) gives "[::1]:8080", and ("host", 80) gives "host".
    if (host.find(':') != std::string::npos && host.front() != '[') {
        host = "[" + host + "]";
    }
    std::lock_guard<std::mutex> lock(m_linksMutex);
    m_hostHeader = port == 80 ? host : host + ":" + std::to_string(port);
}

// ---- Events ------------------------------------------------------------------------------

void ClientHttpSession::OnEvent(EEventId id, std::string, std::shared_ptr<IPropertySheet> properties)
{
    switch (id) {
    case DataReady:
    case Connected:
        // TCP up: the writer fetches the open request. RTMP bytes waiting: a send request.
        fireEvent(DataReady, properties);
        break;
    case ConnectFailed:
        fireEvent(ConnectFailed, properties);
        break;
    case Disconnected:
        // `finishClose(true)` runs first, so a `Close` waiting on the condition variable wakes
        // before the events go out. A lost connection then reports both Disconnected and
        // ConnectFailed.
        finishClose(true);
        fireEvent(Disconnected, properties);
        fireEvent(ConnectFailed, properties);
        break;
    default:
        break;
    }
}

// ---- Requests ----------------------------------------------------------------------------

std::shared_ptr<IByteBuffer> ClientHttpSession::fetch()
{
    int32_t state = m_state.load();
    switch (state) {
    case StateCreated:
        // The compare-exchange lets exactly one caller move Created to Opening and get the open
        // request. Any other caller gets nullptr.
        if (m_state.compare_exchange_strong(state, StateOpening)) {
            return makeRequest(Open, nullptr);
        }
        return nullptr;
    case StateOpen: {
        if (auto payload = gatherFromPump()) {
            return makeRequest(Send, std::move(payload));
        }
        // Pending bytes go ahead of an idle poll. The exchange clears the flag, so each due poll
        // yields at most one idle request.
        if (m_pollDue.exchange(false)) {
            return makeRequest(Idle, nullptr);
        }
        return nullptr;
    }
    case StateClosing:
        // The close request names the session: it waits for the answer to the open request.
        if (GetSessionId().empty()) {
            return nullptr;
        }
        // Moving to CloseSent ensures the close request is built once, even if several writers
        // call `fetch`.
        if (m_state.compare_exchange_strong(state, StateCloseSent)) {
            return makeRequest(NsHttp::Close, nullptr);
        }
        return nullptr;
    default:
        return nullptr;
    }
}

unsigned ClientHttpSession::fetchAgainAfter()
{
    // Outside the Open state there is nothing to retry, so 0 is returned. Otherwise the pump's own
    // answer is used.
    if (m_state.load() != StateOpen) {
        return 0;
    }
    std::shared_ptr<IBytesPump> pump;
    {
        std::lock_guard<std::mutex> lock(m_linksMutex);
        pump = m_pump.lock();
    }
    return pump ? pump->fetchAgainAfter() : 0;
}

std::shared_ptr<IByteBuffer> ClientHttpSession::gatherFromPump()
{
    std::shared_ptr<IBytesPump> pump;
    {
        std::lock_guard<std::mutex> lock(m_linksMutex);
        pump = m_pump.lock();
    }
    if (!pump) {
        SDK_LOG(LogError, "[HTTP Session]: Bytes pump is not alive during fetch");
        return nullptr;
    }
    auto gathered = pump->fetch();
    if (!gathered) {
        return nullptr;
    }
    if (gathered->getSize() == 0) {
        SDK_ASSERT_FAILED();
        return nullptr;
    }
    // Everything the layer above has ready goes out in one request.
    while (gathered->getSize() < kMaxBodyLength) {
        auto more = pump->fetch();
        if (!more || more->getSize() == 0) {
            break;
        }
        gathered->append(more);
    }
    return gathered;
}

std::shared_ptr<IByteBuffer> ClientHttpSession::makeRequest(int command, std::shared_ptr<IByteBuffer> payload)
{
    auto sheet = createPropertySheet();
    setPropertyValue<HttpMethod>(sheet, PropHttpMethod, Post);
    setPropertyValue<HttpCommand>(sheet, PropHttpCommand, static_cast<HttpCommand>(command));
    setPropertyValue<HttpVer>(sheet, PropHttpVersion, Http11);
    setPropertyValue<std::shared_ptr<IByteBuffer>>(sheet, PropPayload, std::move(payload));
    setPropertyValue<std::string>(sheet, PropCacheControl, "no-cache");
    setPropertyValue<std::string>(sheet, PropConnectionHeader, "Keep-Alive");
    setPropertyValue<std::string>(sheet, PropUserAgent, "Brimvale_Glint");
    {
        std::lock_guard<std::mutex> lock(m_linksMutex);
        if (!m_hostHeader.empty()) {
            setPropertyValue<std::string>(sheet, PropHost, m_hostHeader);
        }
        // Only requests after the open request carry the session id and a sequence number. The
        // post-increment gives the first such request the counter's starting value.
        if (command != Open) {
            setPropertyValue<std::string>(sheet, PropSessionId, m_sessionId);
        }
    }
    if (command != Open) {
        setPropertyValue<std::string>(sheet, PropSequenceNumber, std::to_string(m_sequence++));
    }
    if (command == NsHttp::Close) {
        setPropertyValue<std::string>(sheet, PropContentType, "application/x-fcs");
    }
    return CreateRequest(sheet);
}

// ---- Replies -----------------------------------------------------------------------------

void ClientHttpSession::push(std::shared_ptr<IByteBuffer> bytes)
{
    // Every complete reply in the builder is handled in turn. If `onReply` throws, the replies
    // after it stay in the builder.
    if (!bytes || bytes->getSize() == 0) {
        return;
    }
    m_packetBuilder->Append(std::move(bytes), IHttpPacketBuilder::Replies);
    while (m_packetBuilder->HasPacket()) {
        onReply(m_packetBuilder->PopPacket());
    }
}

void ClientHttpSession::onReply(const std::shared_ptr<IPropertySheet>& reply)
{
    // A missing status becomes "" and is refused like any status that is not OK.
    const std::string status = optionalValue<std::string>(reply, PropStatusCode).value_or("");
    if (status != kStatusOk) {
        SDK_LOG(LogError, "[HTTP Session]: The server refused the request with status %s",
                NsCommon::logText(status).c_str());
        throw Exception(NsCommon::kErrorHttpRefused);
    }
    const auto body = payloadOf(reply);
    const auto state = m_state.load();
    // Once the status is OK, replies that arrive before any request was made are dropped.
    if (state == StateCreated) {
        return;
    }
    if (!body || body->getSize() == 0) {
        refuseReply("Reply without a body");
    }
    // The open request's answer may arrive after a close was asked for: it is still the open
    // reply (never data, never the close's acknowledgement).
    const bool closingBeforeOpened = (state == StateClosing || state == StateCloseSent) && GetSessionId().empty();
    if (state == StateOpening || closingBeforeOpened) {
        onOpenReply(body);
        return;
    }
    // In the Open state every reply is data. While closing, an odd first byte still means data,
    // and an even one means the close was acknowledged.
    const auto first = static_cast<unsigned char>(*body->at(0));
    if (state == StateOpen || (first & 1) != 0) {
        onDataReply(body);
        if (state == StateOpen) {
            // Polling begins with the first reply after the open reply, at its interval.
            m_pollThread.release();
        }
        return;
    }
    // An even first byte while closing acknowledges the close request.
    finishClose(false);
}

void ClientHttpSession::onOpenReply(const std::shared_ptr<IByteBuffer>& body)
{
    std::string id = peekText(body, 0, body->getSize());
    // The id is cut at the first NUL, and trailing CR/LF are removed, so "abc\r\n" becomes "abc".
    id = id.substr(0, id.find('\0'));
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) {
        id.pop_back();
    }
    if (!isPlainSessionId(id)) {
        refuseReply("The open reply holds no usable session id");
    }
    SetSessionId(id);
    int32_t opening = StateOpening;
    // If the state is no longer Opening, a close came first. The id is now known, so DataReady
    // lets `fetch` send the held close request.
    if (!m_state.compare_exchange_strong(opening, StateOpen)) {
        fireEvent(DataReady, nullptr); // closed meanwhile: the held close request can go now
        return;
    }
    startPolling();
    fireEvent(Connected, nullptr);
}

void ClientHttpSession::onDataReply(const std::shared_ptr<IByteBuffer>& body)
{
    const auto first = static_cast<unsigned char>(*body->at(0));
    // The first byte's upper seven bits give the interval in steps of 32 and its low bit is
    // dropped. For example, 0x05 gives 2 × 32 = 64, in the units of `Platform::GetTime`.
    m_interval.store(static_cast<unsigned>(first >> 1) * 32u);
    m_lastReplyTime.store(Platform::GetTime());
    if (body->getSize() <= 1) {
        return;
    }
    // The interval byte is removed before the rest goes to the sink. A body of one byte only
    // updates the interval and the reply time.
    body->consume(1);
    std::weak_ptr<IBytesSink> weakSink;
    {
        std::lock_guard<std::mutex> lock(m_linksMutex);
        weakSink = m_sink;
    }
    if (weakSink.expired()) {
        SDK_LOG(LogError, "[HTTP Session]: Bytes sink is not alive");
        return;
    }
    auto sink = weakSink.lock();
    if (!sink) {
        SDK_LOG(LogError, "[HTTP Session]: Bytes sink not found");
        return;
    }
    sink->push(body);
}

// ---- Polling and closing -----------------------------------------------------------------

void ClientHttpSession::startPolling()
{
    // The callback holds only a weak pointer, so the poll thread does not keep the session alive.
    // Resetting the reply time makes the first poll wait a full interval.
    std::weak_ptr<ClientHttpSession> weakSelf = shared_from_this();
    m_lastReplyTime.store(Platform::GetTime());
    // Polling begins with the first reply after the open reply.
    m_pollThread.start(
        [weakSelf] {
            auto self = weakSelf.lock();
            if (!self) {
                return false;
            }
            self->pollIfDue();
            return true;
        },
        kPollPeriodMs, true);
}

void ClientHttpSession::pollIfDue()
{
    // An interval of 0 makes a poll due at every period of the poll thread.
    if (Platform::GetTime() - m_lastReplyTime.load() >= m_interval.load()) {
        m_pollDue.store(true);
        fireEvent(DataReady, nullptr);
    }
}

void ClientHttpSession::Close()
{
    int32_t state = m_state.load();
    if (state == StateCreated) {
        return;
    }
    bool requested = false;
    {
        std::lock_guard<std::mutex> lock(m_closeMutex);
        if (m_connectionLost) {
            return;
        }
        // Only an opening or open session asks to close; a second Close waits for the first.
        int32_t current = m_state.load();
        // A weak compare-exchange reloads `current` when it fails, so the loop ends once the state
        // leaves Opening and Open. A second `Close` therefore requests nothing and only waits.
        while (current == StateOpening || current == StateOpen) {
            if (m_state.compare_exchange_weak(current, StateClosing)) {
                m_closeDone = false;
                requested = true;
                break;
            }
        }
    }
    if (requested) {
        fireEvent(DataReady, nullptr);
    }
    std::unique_lock<std::mutex> lock(m_closeMutex);
    // The wait ends on the acknowledgement, on a lost connection or after kCloseWaitMs. In every
    // case the poll thread is stopped afterwards.
    if (!m_closeChanged.wait_for(lock, std::chrono::milliseconds(kCloseWaitMs),
                                 [this] { return m_closeDone || m_connectionLost; })) {
        SDK_LOG(LogError, "[HTTP Session]: The close request was not answered in time");
    }
    lock.unlock();
    m_pollThread.stop();
}

void ClientHttpSession::finishClose(bool connectionLost)
{
    m_pollThread.stop();
    std::lock_guard<std::mutex> lock(m_closeMutex);
    m_closeDone = true;
    // A lost connection stays recorded, so a later acknowledgement cannot clear it and later
    // `Close` calls return at once.
    m_connectionLost = m_connectionLost || connectionLost;
    m_closeChanged.notify_all();
}

} // namespace NsKelTunneling
