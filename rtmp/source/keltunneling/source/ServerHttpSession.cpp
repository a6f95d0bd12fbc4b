/*
 * Holds one RTMPT session's unanswered requests in a map ordered by sequence number, then by
 * arrival, and answers them in that order. A request becomes due when an idle or close arrives,
 * when the stack reports DataReady, when a send needs earlier requests flushed, or after it has
 * waited kFlushAgeMs on the flush thread. Due requests are collected under m_mutex and their
 * listener sessions are woken outside it. Each listener then calls TakeReply, which removes the
 * request and builds a data, empty or close reply from what the bytes pump has ready.
 */
#include "ServerHttpSession.h"

#include "SessionInterfaces.h"
#include "SheetAccess.h"

#include "rtmp/HttpMessage.h"
#include "rtmp/Logger.h"
#include "rtmp/Platform.h"

#include <algorithm>
#include <chrono>

namespace NsKelTunneling {

using namespace NsHttp;
using NsCommon::LogError;

namespace {

constexpr unsigned kMaxEmptyReplyDelayMs = 512;

HttpCommand commandOf(const std::shared_ptr<IPropertySheet>& request)
{
    // Requests without a command count as Unknown, which HandleRequest accepts but never keeps.
    return optionalValue<HttpCommand>(request, PropHttpCommand).value_or(Unknown);
}

void setReplyFields(const std::shared_ptr<IPropertySheet>& request, HttpCommand command, char intervalByte)
{
    // The interval is one raw byte, not a decimal string.
    setPropertyValue<std::string>(request, PropReplyInterval, std::string(1, intervalByte));
    setPropertyValue<HttpCommand>(request, PropHttpCommand, command);
    setPropertyValue<std::string>(request, PropStatusCode, kStatusOk);
    setPropertyValue<std::string>(request, PropServerHeader, ServerHttpSession::kServerName);
}

// The delay in milliseconds that the n-th empty reply in a row announces.
unsigned delayOfEmptyReply(int count)
{
    // The first empty reply in a row asks for no delay. Later ones double it: count 2 gives 2 ms,
    // count 3 gives 4 ms, and count 10 gives 512 ms, the cap.
    if (count <= 1) {
        return 0;
    }
    // Counts of 11 and above skip the shift, so the shift amount never reaches the width of the
    // type.
    return count - 1 >= 10 ? kMaxEmptyReplyDelayMs : std::min(kMaxEmptyReplyDelayMs, 1u << (count - 1));
}

} // namespace

std::shared_ptr<ServerHttpSession> ServerHttpSession::create(SessionClock clock)
{
    // The constructor is private, so the session is built with new rather than make_shared.
    std::shared_ptr<ServerHttpSession> session(new ServerHttpSession(std::move(clock)));
    std::weak_ptr<ServerHttpSession> weakSession = session;
    session->m_flushThread.start(
        [weakSession] {
            // The step holds the session only weakly, so the thread never keeps it alive. Once it
            // is gone the step answers false and the thread ends. If this lock briefly holds the
            // last reference, the destructor runs on the flush thread, and its stop does not wait
            // for itself.
            auto self = weakSession.lock();
            if (!self) {
                return false;
            }
            self->flushOldRequests();
            return true;
        },
        kFlushAgeMs, false);
    return session;
}

// m_clock is declared before m_lastActivity, so it is already set when it is read here.
ServerHttpSession::ServerHttpSession(SessionClock clock) : m_clock(std::move(clock)), m_lastActivity(m_clock()) {}

ServerHttpSession::~ServerHttpSession()
{
    m_flushThread.stop();
}

void ServerHttpSession::queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id)
{
    answerSessionInterface(result, id, this);
}

void ServerHttpSession::SetNetworkIO(std::shared_ptr<INetworkIO>)
{
    // A server session takes no connection of its own; its bytes travel through listener sessions.
    SDK_ASSERT_FAILED();
}

void ServerHttpSession::SetBytesPump(std::weak_ptr<IBytesPump> pump)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rtmpPump = std::move(pump);
}

void ServerHttpSession::SetBytesSink(std::weak_ptr<IBytesSink> sink)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rtmpSink = std::move(sink);
}

std::string ServerHttpSession::GetSessionId()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sessionId;
}

void ServerHttpSession::SetSessionId(std::string id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sessionId = std::move(id);
}

void ServerHttpSession::push(std::shared_ptr<IByteBuffer> bytes)
{
    std::weak_ptr<IBytesSink> weakSink;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        weakSink = m_rtmpSink;
    }
    // With the sink gone the bytes are logged and dropped; the request is still kept.
    if (weakSink.expired()) {
        SDK_LOG(LogError, "[Server HTTP Session]: Bytes sink is not alive");
        return;
    }
    auto sink = weakSink.lock();
    if (!sink) {
        SDK_LOG(LogError, "[Server HTTP Session]: Bytes sink not found");
        return;
    }
    sink->push(std::move(bytes));
}

void ServerHttpSession::OnEvent(EEventId id, std::string, std::shared_ptr<IPropertySheet>)
{
    if (id == DataReady) {
        respondToOldest();
    }
}

// ---- Requests ----------------------------------------------------------------------------

bool ServerHttpSession::HandleRequest(const std::shared_ptr<IPropertySheet>& request)
{
    m_lastActivity.store(m_clock());
    const HttpCommand command = commandOf(request);
    // Other commands are accepted but never kept, so they get no reply from this session.
    if (command != Idle && command != Send && command != NsHttp::Close) {
        return true;
    }
    if (command == Send) {
        // Earlier requests are answered first, so that what the stack answers to these bytes
        // goes out in the reply to this request.
        respondToAll();
        // Waits at most kSendWaitMs. On timeout it only logs, and the send is queued behind
        // whatever is still unanswered.
        waitUntilNothingPending();
    }
    const uint32_t sequence = optionalValue<unsigned>(request, PropSequenceNumber).value_or(0);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_pending.size() >= kMaxPendingRequests) {
            SDK_LOG(LogError, "[Server HTTP Session]: Too many unanswered requests; request %u refused", sequence);
            return false;
        }
        // The arrival counter keeps requests that repeat a sequence number apart and in arrival
        // order. For example, two requests with sequence 5 become keys (5,7) and (5,8).
        m_pending.emplace(Key(sequence, m_arrivals++), Pending{request, false});
    }
    if (command == Send) {
        if (auto payload = payloadOf(request); payload && payload->getSize() > 0) {
            // A send is not marked due here; it waits for the stack's DataReady or for the flush
            // thread.
            push(payload);
        }
    } else {
        // This marks the oldest request that is not yet due, which may be an earlier one rather
        // than this request.
        respondToOldest();
    }
    return true;
}

void ServerHttpSession::waitUntilNothingPending()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_answered.wait_for(lock, std::chrono::milliseconds(kSendWaitMs), [this] { return m_pending.empty(); })) {
        SDK_LOG(LogError, "[Server HTTP Session]: Earlier requests still unanswered after %u ms", kSendWaitMs);
    }
}

void ServerHttpSession::respondToOldest()
{
    std::vector<std::shared_ptr<IPropertySheet>> woken;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The map is ordered by key, so the first entry that is not due is the oldest one.
        for (auto& [key, pending] : m_pending) {
            if (!pending.due) {
                pending.due = true;
                woken.push_back(pending.request);
                break;
            }
        }
    }
    wake(woken);
}

void ServerHttpSession::respondToAll()
{
    std::vector<std::shared_ptr<IPropertySheet>> woken;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& [key, pending] : m_pending) {
            pending.due = true;
            woken.push_back(pending.request);
        }
    }
    wake(woken);
}

void ServerHttpSession::flushOldRequests()
{
    std::vector<std::shared_ptr<IPropertySheet>> woken;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& [key, pending] : m_pending) {
            if (pending.due) {
                continue;
            }
            // The age is measured with Platform::GetTime against the request's arrival time. A
            // missing arrival time reads as 0, which makes the request look old.
            const unsigned arrival = optionalValue<unsigned>(pending.request, PropArrivalTime).value_or(0);
            // A later arrival time (clock wrap) gives a large difference: old.
            if (Platform::GetTime() - arrival < kFlushAgeMs) {
                // Keys follow sequence order, so the loop stops at the first request that is too
                // young, even if later ones are older.
                break;
            }
            pending.due = true;
            woken.push_back(pending.request);
        }
    }
    wake(woken);
}

void ServerHttpSession::wake(const std::vector<std::shared_ptr<IPropertySheet>>& requests)
{
    if (requests.empty()) {
        return;
    }
    // One property sheet naming this session serves every listener woken.
    auto properties = createPropertySheet();
    setPropertyValue<std::shared_ptr<IHttpSession>>(properties, PropHttpSession, shared_from_this());
    for (const auto& request : requests) {
        auto listener = optionalValue<std::shared_ptr<IHttpSession>>(request, PropListenerSession).value_or(nullptr);
        // Listeners that do not answer IEventObserver are skipped and are not woken.
        auto observer = NsCommon::queryAs<IEventObserver>(NsCommon::asRoot<IHttpSession>(listener), IID_IEventObserver);
        if (observer) {
            observer->OnEvent(DataReady, "", properties);
        }
    }
}

// ---- Replies -----------------------------------------------------------------------------

bool ServerHttpSession::removePending(const std::shared_ptr<IPropertySheet>& request, bool onlyWhenDue)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Requests are matched by pointer identity, not by sequence number.
    const auto found = std::find_if(m_pending.begin(), m_pending.end(),
                                    [&](const auto& entry) { return entry.second.request == request; });
    if (found == m_pending.end() || (onlyWhenDue && !found->second.due)) {
        return false;
    }
    m_pending.erase(found);
    // Wakes waitUntilNothingPending, which checks again whether the map is empty.
    m_answered.notify_all();
    return true;
}

std::shared_ptr<IByteBuffer> ServerHttpSession::TakeReply(const std::shared_ptr<IPropertySheet>& request)
{
    // The request must still be pending and due. Otherwise, or if another caller already took it,
    // the result is empty.
    return removePending(request, true) ? buildReply(request) : nullptr;
}

void ServerHttpSession::ForgetRequest(const std::shared_ptr<IPropertySheet>& request)
{
    removePending(request, false);
}

std::shared_ptr<IByteBuffer> ServerHttpSession::fetch()
{
    std::shared_ptr<IPropertySheet> oldest;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only the oldest request is offered, so a later due request waits until the oldest one is
        // due.
        if (m_pending.empty() || !m_pending.begin()->second.due) {
            return nullptr;
        }
        oldest = m_pending.begin()->second.request;
    }
    return TakeReply(oldest);
}

std::shared_ptr<IByteBuffer> ServerHttpSession::buildReply(const std::shared_ptr<IPropertySheet>& request)
{
    const HttpCommand command = commandOf(request);
    if (command == NsHttp::Close) {
        // Disconnected goes out before HttpSessionClosed, which carries this session in
        // PropHttpSession.
        fireEvent(Disconnected, nullptr);
        auto properties = createPropertySheet();
        setPropertyValue<std::shared_ptr<IHttpSession>>(properties, PropHttpSession, shared_from_this());
        fireEvent(HttpSessionClosed, properties);
        return createCloseReply(request);
    }
    if (command == Send) {
        m_clientHasSent.store(true);
    }
    auto source = pump();
    if (!source) {
        SDK_LOG(LogError, "[Connection in/out]: Bytes pump is not alive during fetch");
        return createEmptyReply(request);
    }
    // Before the client has sent anything, idle requests get empty replies without reading the
    // pump.
    if (command == Idle && !m_clientHasSent.load()) {
        return createEmptyReply(request);
    }
    auto data = source->fetch();
    if (!data || data->getSize() == 0) {
        return createEmptyReply(request);
    }
    // An idle reply carries everything the stack has ready; a send reply one piece.
    while (command == Idle && data->getSize() < kMaxBodyLength) {
        auto more = source->fetch();
        if (!more || more->getSize() == 0) {
            break;
        }
        data->append(more);
    }
    return createDataReply(request, std::move(data));
}

std::shared_ptr<IBytesPump> ServerHttpSession::pump()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_rtmpPump.lock();
}

std::shared_ptr<IByteBuffer> ServerHttpSession::createDataReply(const std::shared_ptr<IPropertySheet>& request,
                                                                std::shared_ptr<IByteBuffer> data)
{
    // A data reply restarts the empty-reply backoff and always announces interval byte 1.
    m_emptyReplyCount.store(0);
    setPropertyValue<std::shared_ptr<IByteBuffer>>(request, PropPayload, std::move(data));
    setReplyFields(request, Send, '\x01');
    return CreateResponse(request);
}

std::shared_ptr<IByteBuffer> ServerHttpSession::createEmptyReply(const std::shared_ptr<IPropertySheet>& request)
{
    const unsigned delay = delayOfEmptyReply(++m_emptyReplyCount);
    // The byte is 2*(delay/32)+1. For example, 0 ms and 2 ms give 1, 64 ms gives 5, and the 512 ms
    // cap gives 33.
    setReplyFields(request, Idle, static_cast<char>(2 * (delay / 32) + 1));
    return CreateResponse(request);
}

std::shared_ptr<IByteBuffer> ServerHttpSession::createCloseReply(const std::shared_ptr<IPropertySheet>& request)
{
    setReplyFields(request, NsHttp::Close, '\0');
    return CreateResponse(request);
}

unsigned ServerHttpSession::emptyReplyDelay() const
{
    return delayOfEmptyReply(m_emptyReplyCount.load());
}

void ServerHttpSession::Expire()
{
    // The flush thread is stopped first so it cannot mark or wake requests while they are being
    // dropped.
    m_flushThread.stop();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending.clear();
        // Releases any send blocked in waitUntilNothingPending, since the map is now empty.
        m_answered.notify_all();
    }
    fireEvent(Disconnected, nullptr);
}

} // namespace NsKelTunneling
