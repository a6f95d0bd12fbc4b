/*
 * Serves one browser WebSocket client: it keeps the client's byte counters, host and timing
 * figures, and passes each of its messages to the right child handler. Text arrives with its JSON
 * already parsed. Unparsable text gets an OnError reply, and the rest is routed by its "type"
 * member; NSFunc and SOFunc messages go to the stream or shared object they name, under that map's
 * lock. Binary messages are parsed as media frames, and each payload is copied into a new stream
 * and sent as audio or video on the named stream. Whatever either reader throws is logged and
 * answered like a parse failure. Premixed audio goes to a mixer whose frames go straight out
 * through the sender, and the destructor takes down mixer, RTMP connections, connect threads,
 * streams and echo thread in that order.
 */
#include "bridge/ConnectionHandler.h"
#include "bridge/LogText.h"

#include "bridge/BrowserJson.h"
#include "bridge/MediaFrame.h"
#include "bridge/SteadyClock.h"

#include "platform/TimingScope.h"

#include "rtmp/Exception.h"

#include <boost/log/trivial.hpp>

namespace NsBridge {

namespace {

// Handlers are made on every WebSocket event loop (each on its session's), so the ids are atomic.
std::atomic<uint32_t> g_nextConnectionId{0};

// The mixed audio's frames share the stream key of the process's first stream handler; while
// premixed audio is on, stream handlers send no audio frames of their own.
constexpr uint64_t kPremixStreamKey = 1;

// The same description goes out for unparsable text and for any text or binary message whose
// handling threw.
constexpr const char* kParseFailure = "Failed to parse input message";
constexpr const char* kStreamNotFound = "Net Stream not found";

// Runs `call` on the child handler under `key` while holding its map's lock; false when there
// is none.
template <typename Map, typename Call>
bool withChild(std::recursive_mutex& lock, Map& children, const std::string& key, Call&& call)
{
    // The lock stays held while `call` runs, so code that erases under this lock waits until the
    // call is done; being recursive, it lets the call take the same lock again on this thread
    // without deadlock.
    std::lock_guard<std::recursive_mutex> guard(lock);
    const auto found = children.find(key);
    if (found == children.end()) {
        return false;
    }
    call(*found->second);
    return true;
}

// Runs `read` on one browser message; what the JSON reader, the standard library or the SDK
// (whose `Exception` is no std::exception) throws over it is logged with `what` and answered
// by `refuse`.
template <class Read, class Refuse>
void readBrowserMessage(uint32_t connectionId, const char* what, Read&& read, Refuse&& refuse)
{
    try {
        read();
    } catch (const std::exception& failure) {
        BOOST_LOG_TRIVIAL(debug) << "ConnectionId=" << connectionId << " " << what << ": " << failure.what();
        refuse();
    } catch (const Exception& failure) {
        BOOST_LOG_TRIVIAL(debug) << "ConnectionId=" << connectionId << " " << what << ": RTMP SDK error "
                                 << failure.getCode();
        refuse();
    }
}

// What the trace line shows of a browser text: never its parameters (tickets, URL queries).
std::string describeTextMessage(const Json::Value& message, uint32_t length)
{
    std::string type;
    std::string method;
    // For a non-object message both stay empty. A missing member is a JSON null, which converts to
    // an empty string, while an object or array member shows as "?": {"type":"NCFunc","method":{}}
    // logs type=NCFunc method=?, and {"type":"NCFunc"} logs an empty method.
    if (message.isObject()) {
        const Json::Value& typeMember = message["type"];
        const Json::Value& methodMember = message["method"];
        type = typeMember.isConvertibleTo(Json::stringValue) ? typeMember.asString() : "?";
        method = methodMember.isConvertibleTo(Json::stringValue) ? methodMember.asString() : "?";
    }
    return "type=" + LogText(type) + " method=" + LogText(method) + " length=" + std::to_string(length);
}

} // namespace

// Ids come from the process-wide counter, so handlers made one after another get 0, 1, 2 and so
// on; the RTMP start time begins at creation, but the reported RTMP age stays zero until a
// connection is up.
CConnectionHandler::CConnectionHandler(uint32_t clientId, ICalvaneServer* sender, const std::string& host,
                                       const std::string& ip, const CoreSettings* settings,
                                       CPremixMixer::EncoderFactory makeEncoder)
    : m_connectionId(g_nextConnectionId++),
      m_createdAt(NowNanoseconds()),
      m_rtmpConnectedAt(m_createdAt),
      m_settings(settings),
      m_clientId(clientId),
      m_sender(sender),
      m_clientHostName(host),
      m_clientIp(ip)
      // The sink keeps no reference to the handler: the handler's last reference may go inside a
      // send, and then the mixer thread ends its pass without it.
      ,
      m_premix(
          m_connectionId,
          [sender, clientId](const uint8_t* frame, uint32_t length) {
              // Captures only the sender pointer and the client id, passes no stream handler, and
              // stamps each frame with the time it is sent.
              sender->sendMediaFrame(clientId, nullptr, kPremixStreamKey,
                                     QueuedPacket(frame, length, NowNanoseconds()));
          },
          MakeSteadyPremixClock(), std::move(makeEncoder))
{
    // An empty host name logs the IP in its place, so the IP then shows twice.
    BOOST_LOG_TRIVIAL(info) << "CConnectionHandler::CConnectionHandler ConnectionId=" << m_connectionId
                            << " for client " << LogText(host.empty() ? ip : host) << " (" << ip << ")";
}

CConnectionHandler::~CConnectionHandler()
{
    // The mixer stops first, so no premixed frame is sent while the rest comes down; then the RTMP
    // connections are closed and the connect threads joined before the streams go.
    m_premix.stopPremix();
    closeRtmpConnection();
    joinConnectThreads(false);
    {
        // The stream handlers erase their premix buffers as they go: while the mixer still exists.
        std::lock_guard<std::recursive_mutex> lock(m_streamLock);
        m_streams.clear();
    }
    // The echo thread is told to stop before it is joined; when the last reference drops on the
    // echo thread itself, that thread is detached, because std::thread::join throws when a thread
    // joins itself.
    m_echo->stop.store(true);
    std::lock_guard<std::mutex> lock(m_echoMutex);
    if (m_echoThread.joinable()) {
        if (m_echoThread.get_id() == std::this_thread::get_id()) {
            m_echoThread.detach();
        } else {
            m_echoThread.join();
        }
    }
}

// The exchange returns the old flag, so only the first call returns false and every later one
// true; each call also tells the echo thread to stop.
bool CConnectionHandler::markDisconnected()
{
    m_echo->stop.store(true);
    return m_browserGone.exchange(true);
}

std::string CConnectionHandler::getClientHostName() const
{
    std::lock_guard<std::mutex> lock(m_hostMutex);
    return m_clientHostName;
}

void CConnectionHandler::setClientHostName(const std::string& host)
{
    std::lock_guard<std::mutex> lock(m_hostMutex);
    m_clientHostName = host;
}

bool CConnectionHandler::isRtmpConnected() const
{
    // No connection object counts as not connected.
    const auto connection = m_rtmp.connection();
    return connection && connection->isConnected();
}

std::string CConnectionHandler::getRtmpUrl() const
{
    return m_rtmp.url();
}

uint32_t CConnectionHandler::getSharedObjectCount() const
{
    std::lock_guard<std::recursive_mutex> lock(m_sharedObjectLock);
    return static_cast<uint32_t>(m_sharedObjects.size());
}

uint32_t CConnectionHandler::getNetStreamCount() const
{
    std::lock_guard<std::recursive_mutex> lock(m_streamLock);
    return static_cast<uint32_t>(m_streams.size());
}

int64_t CConnectionHandler::getConnectionAgeMs() const
{
    // Nanoseconds become whole milliseconds, rounded down: 2,999,999 ns gives 2 ms.
    return (NowNanoseconds() - m_createdAt) / 1000000;
}

int64_t CConnectionHandler::getRtmpConnectionAgeMs() const
{
    return isRtmpConnected() ? (NowNanoseconds() - m_rtmpConnectedAt.load()) / 1000000 : 0;
}

void CConnectionHandler::addSentBytes(bool isRtmp, uint32_t count)
{
    (isRtmp ? m_rtmpUp : m_wsUp).fetch_add(count);
}

void CConnectionHandler::addReceivedBytes(bool isRtmp, uint32_t count)
{
    (isRtmp ? m_rtmpDown : m_wsDown).fetch_add(count);
}

// The timestamp is ignored; when premixed audio is unwanted, nothing reaches the mixer and the
// false return says so.
bool CConnectionHandler::addPremixAudio(const std::string& nsId, const std::string& streamName,
                                        uint32_t /*timestamp*/, const DataSpan& pcm)
{
    if (!wantsPremixedAudio()) {
        return false;
    }
    m_premix.addPremixAudio(nsId, streamName, pcm.data, pcm.length);
    return true;
}

void CConnectionHandler::closeRtmpConnection()
{
    std::vector<std::shared_ptr<INetConnection>> connections;
    {
        // From here on nothing of this connection reaches the browser, the status of this very
        // close included.
        std::lock_guard<std::mutex> lock(m_deliveryMutex);
        connections = m_rtmp.release();
    }
    m_responders.clear();
    // Connections whose connect call is under way among them: the close cuts the connect short
    // and waits for nothing of it.
    std::lock_guard<std::mutex> connectOrClose(m_connectCloseMutex);
    // Each released connection is closed while m_connectCloseMutex is held.
    for (const auto& connection : connections) {
        closeConnection(connection);
    }
}

Json::Value CConnectionHandler::getInfo() const
{
    Json::Value info;
    info["type"] = "WSFunc";
    info["method"] = "info";
    info["connected"] = isRtmpConnected();
    info["soCount"] = Json::UInt64(getSharedObjectCount());
    info["nsCount"] = Json::UInt64(getNetStreamCount());
    info["rtmpDown"] = Json::UInt64(getRtmpDownBytes());
    info["rtmpUp"] = Json::UInt64(getRtmpUpBytes());
    info["wsDown"] = Json::UInt64(getWsDownBytes());
    info["wsUp"] = Json::UInt64(getWsUpBytes());
    return info;
}

void CConnectionHandler::sendJson(const Json::Value& value)
{
    m_sender->sendJsonMessage(m_clientId, value, NowNanoseconds());
}

void CConnectionHandler::sendParseError(const char* description)
{
    Json::Value reply;
    reply["type"] = "OnError";
    reply["description"] = description;
    sendJson(reply);
}

// `member` names the field that carries the key: sendNotFound("nsId", "s1", kStreamNotFound) sends
// {"type":"NCSink","method":"onError","nsId":"s1","description":"Net Stream not found"}.
void CConnectionHandler::sendNotFound(const char* member, const std::string& key, const char* description)
{
    Json::Value reply;
    reply["type"] = "NCSink";
    reply["method"] = "onError";
    reply[member] = key;
    reply["description"] = description;
    sendJson(reply);
}

void CConnectionHandler::handleTextMessage(const BrowserText& text)
{
    // Counted before the parse check, so unparsable text adds to the WebSocket download bytes too.
    const uint32_t length = text.length;
    addReceivedBytes(false, length);
    TimingScope timing("CConnectionHandler::handleTextMessage");
    const auto& parsed = text.json;
    BOOST_LOG_TRIVIAL(trace) << "CConnectionHandler::handleTextMessage ConnectionId=" << m_connectionId << " :: "
                             << (parsed ? describeTextMessage(*parsed, length) : "unparsable, length=" +
                                                                                      std::to_string(length));
    if (!parsed) {
        sendParseError(kParseFailure);
        return;
    }
    // Routing runs inside the reader, so a throw from any handler below ends in the same OnError
    // reply as unparsable text.
    readBrowserMessage(
        m_connectionId, "message not read", [&] { routeTextMessage(*parsed, length); },
        [&] { sendParseError(kParseFailure); });
}

void CConnectionHandler::routeTextMessage(const Json::Value& message, uint32_t textLength)
{
    const std::string type = MemberText(message, "type");
    const bool known = type == "NCFunc" || type == "NSFunc" || type == "SOFunc" || type == "WSFunc";
    if (!known) {
        // Only the warning depends on refuse(); the not-found reply below goes out for every
        // unknown type, an empty one included.
        if (m_refusedTypes.refuse()) {
            BOOST_LOG_TRIVIAL(warning) << "ConnectionId=" << m_connectionId
                                       << " CConnectionHandler::handleMessage unhandled function " << LogText(type);
        }
        m_sender->sendMethodNotFound(m_clientId, "NCSink", type, type, NowNanoseconds());
        return;
    }
    if (type == "NCFunc") {
        handleNetConnectionFunc(message);
    } else if (type == "NSFunc") {
        handleNetStreamFunc(message, textLength);
    } else if (type == "SOFunc") {
        handleSharedObjectFunc(message);
    } else {
        handleWebSocketFunc(message);
    }
}

void CConnectionHandler::handleNetStreamFunc(const Json::Value& message, uint32_t textLength)
{
    const std::string streamId = MemberText(message, "nsId");
    // A message with a missing or empty nsId is dropped with no reply; only a named stream that is
    // not in the map gets the not-found answer.
    if (!streamId.empty() && !withChild(m_streamLock, m_streams, streamId,
                                        [&](INetStreamHandler& stream) { stream.handleMessage(message, textLength); })) {
        sendNotFound("nsId", streamId, kStreamNotFound);
    }
}

void CConnectionHandler::handleSharedObjectFunc(const Json::Value& message)
{
    const std::string name = MemberText(message, "name");
    // Same rule as for streams: an empty name is ignored silently, and an unknown one is answered
    // with not found.
    if (!name.empty() && !withChild(m_sharedObjectLock, m_sharedObjects, name,
                                    [&](ISharedObjectHandler& sharedObject) { sharedObject.handleMessage(message); })) {
        sendNotFound("name", name, "Shared Object not found");
    }
}

void CConnectionHandler::handleBinaryMessage(const std::shared_ptr<CRandomAccessStream>& message)
{
    // Counted before anything is read, so dropped and refused frames count too.
    addReceivedBytes(false, message->GetSize());
    TimingScope timing("CConnectionHandler::handleBinaryMessage");
    readBrowserMessage(
        m_connectionId, "frame not read",
        [&] {
            // An empty message yields 0 here; handleStreamMedia ignores this value and parses the
            // frame itself.
            const uint8_t frameType = message->GetSize() > 0 ? message->GetData()[0] : 0;
            handleStreamMedia(frameType, message);
        },
        [&] { sendParseError(kParseFailure); });
}

void CConnectionHandler::handleStreamMedia(uint8_t, const std::shared_ptr<CRandomAccessStream>& message)
{
    // Unsupported types get an OnError reply and dropped frames vanish without one; any other
    // frame carries a header with stream name, type, timestamp and payload offset.
    const BrowserFrame frame = ParseBrowserFrame(message->GetData(), message->GetSize());
    if (frame.verdict == EBrowserFrameVerdict::kUnsupportedType) {
        sendParseError("Unsupported message type");
        return;
    }
    if (frame.verdict == EBrowserFrameVerdict::kDrop) {
        return;
    }
    // The payload runs from the header's offset to the end of the message: a 100-byte message with
    // offset 12 has 88 payload bytes.
    const uint8_t* payloadStart = message->GetData() + frame.header.payloadOffset;
    const uint32_t payloadLength = message->GetSize() - frame.header.payloadOffset;
    const bool routed = withChild(m_streamLock, m_streams, frame.header.streamName, [&](INetStreamHandler& stream) {
        // The copy is made only once the stream is found, under the stream lock; every type other
        // than kMediaAudio goes to sendVideo.
        auto payload = std::make_shared<CRandomAccessStream>(payloadLength);
        payload->PutBytes(payloadStart, payloadLength);
        if (frame.header.type == kMediaAudio) {
            stream.sendAudio(frame.header.timestamp, payload);
        } else {
            stream.sendVideo(frame.header.timestamp, payload);
        }
    });
    if (!routed) {
        // The stream name is reported under "nsId", as for NSFunc messages.
        sendNotFound("nsId", frame.header.streamName, kStreamNotFound);
    }
}

} // namespace NsBridge
