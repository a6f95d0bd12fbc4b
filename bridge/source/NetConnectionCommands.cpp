// The "NCFunc" family: the browser's RTMP connection (connect through the access filter, close,
// calls with results) and the streams and shared objects on it; and the connection's reports
// back to the browser as "NCSink" messages.
//
// Threads: "NCFunc" messages arrive on the dispatcher thread; each "connect" runs on a connect
// thread of its own; statuses, server calls and results arrive on the SDK's threads. Every
// connect has a generation (RtmpConnectionSlot): a later connect or a close supersedes it, and
// what a superseded connection still reports is dropped. No callback waits for a thread.

#include "bridge/AmfToJson.h"
#include "bridge/BrowserJson.h"
#include "bridge/CanonicalRtmpUrl.h"
#include "bridge/ConnectionHandler.h"
#include "bridge/JsonToAmf.h"
#include "bridge/LogText.h"
#include "bridge/NetConnectionMessages.h"
#include "bridge/RtmpAccessFilter.h"
#include "bridge/SteadyClock.h"

#include "NetStreamHandler.h"
#include "SharedObjectHandler.h"

#include "platform/RateLimitedLog.h"
#include "platform/TimingScope.h"

#include "rtmp/Exception.h"
#include "rtmp/UserArguments.h"

#include <boost/log/trivial.hpp>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <vector>

namespace NsBridge {

namespace {

constexpr const char* kParseFailure = "Failed to parse input message";
constexpr const char* kFlashVersion = "VRMX Calvane";
constexpr int kAudioCodecs = 261631;
constexpr int kVideoCodecs = 255;
constexpr unsigned kBufferSize = 262144;
constexpr int32_t kAmf3Encoding = 3;

// The bytes of an SDK buffer, copied out.
std::vector<char> bytesOf(const std::shared_ptr<IByteBuffer>& buffer)
{
    std::vector<char> bytes(buffer ? buffer->getSize() : 0);
    if (!bytes.empty()) {
        buffer->read(bytes.data(), static_cast<unsigned>(bytes.size()));
    }
    return bytes;
}

// Closes and forgets the stream or shared object of `key`, when there is one.
template <class Handlers>
void closeAndErase(std::recursive_mutex& lock, Handlers& handlers, const std::string& key)
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (const auto found = handlers.find(key); found != handlers.end()) {
        found->second->close();
        handlers.erase(found);
    }
}

// RTMP connections whose server is away fail for every browser that retries at once: one line a
// second tells of them all, whichever browser's they are.
CRateLimitedLog& rtmpStatusWarnings()
{
    static CRateLimitedLog warnings([](uint64_t statuses) {
        BOOST_LOG_TRIVIAL(warning) << "RTMP Connection status lines held back: " << statuses
                                   << " since the last such line";
    });
    return warnings;
}

} // namespace

// The sink of one connect: it tells the handler which generation reports.
class CConnectionHandler::GenerationSink final : public INetConnectionSink {
public:
    GenerationSink(std::weak_ptr<CConnectionHandler> owner, uint64_t generation)
        : m_owner(std::move(owner)), m_generation(generation)
    {
    }

    void onStatus(NetStatusInfo info) override
    {
        if (auto owner = m_owner.lock()) {
            owner->onRtmpStatus(m_generation, info);
        }
    }

    void onCommand(std::string name, const char* data, unsigned length, std::shared_ptr<IResultObserver>) override
    {
        // The block is ours; the server's call is never answered.
        const std::unique_ptr<char, decltype(&std::free)> block(const_cast<char*>(data), &std::free);
        if (auto owner = m_owner.lock()) {
            owner->onRtmpCommand(m_generation, name, data, length);
        }
    }

    // What the connect command carries of the browser's (its URL and arguments): counted as sent
    // once the connection has taken the command.
    void setConnectBytes(uint32_t bytes) { m_connectBytes = bytes; }
    void onConnectCommandSent() override
    {
        if (auto owner = m_owner.lock()) {
            owner->addSentBytes(true, m_connectBytes.load());
        }
    }

private:
    const std::weak_ptr<CConnectionHandler> m_owner;
    const uint64_t m_generation;
    std::atomic<uint32_t> m_connectBytes{0};
};

void CConnectionHandler::handleNetConnectionFunc(const Json::Value& message)
{
    const std::string method = MemberText(message, "method");
    if (method == "connect") {
        startConnect(message);
    } else if (method == "close") {
        closeRtmpConnection();
    } else if (method == "call") {
        handleCall(message);
    } else if (method == "createSharedObject") {
        handleCreateSharedObject(message, false);
    } else if (method == "createAndConnectSharedObject") {
        handleCreateSharedObject(message, true);
    } else if (method == "destroySharedObject") {
        handleDestroySharedObject(message);
    } else if (method == "createNetStream") {
        handleCreateNetStream(message);
    } else if (method == "destroyNetStream") {
        handleDestroyNetStream(message);
    } else {
        if (m_refusedMethods.refuse()) {
            BOOST_LOG_TRIVIAL(debug) << "ConnectionId=" << m_connectionId
                                     << " CConnectionHandler::handleNetConnectionFunc unhandled function "
                                     << LogText(method);
        }
        m_sender->sendMethodNotFound(m_clientId, "NCSink", "NetConnection", method, NowNanoseconds());
        return;
    }
}

// ---- Connect ------------------------------------------------------------------------------

void CConnectionHandler::startConnect(const Json::Value& message)
{
    joinConnectThreads(true);
    if (connectThreadsUnderWay() >= kMaxConnectThreads) {
        refuseConnect();
        return;
    }
    std::shared_ptr<INetConnection> previous;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> delivery(m_deliveryMutex);
        generation = m_rtmp.beginConnect(previous);
    }
    m_responders.clear();
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The thread holds the handler until its connect call has returned: a status that the SDK
    // reports on this thread during the call never finds the handler half destroyed. When the
    // thread's reference is the last, the destructor runs here, after the connect, and leaves
    // the thread to end by itself.
    std::thread thread([self = shared_from_this(), message, generation, previous, done] {
        self->runConnect(message, generation, previous);
        done->store(true);
    });
    std::lock_guard<std::mutex> lock(m_connectThreadsMutex);
    m_connectThreads.push_back({std::move(thread), std::move(done)});
}

size_t CConnectionHandler::connectThreadsUnderWay() const
{
    std::lock_guard<std::mutex> lock(m_connectThreadsMutex);
    return m_connectThreads.size();
}

void CConnectionHandler::refuseConnect()
{
    // Connects to a host that does not answer may each hang for minutes; the dispatcher never
    // waits for one, so a browser that keeps connecting is refused until one of them ends.
    if (m_refusedConnects.refuse()) {
        BOOST_LOG_TRIVIAL(warning) << "ConnectionId=" << m_connectionId
                                   << " refused RTMP connect: " << kMaxConnectThreads << " connects are under way";
    }
    NetStatusInfo refused;
    refused.code = "NetConnection.Connect.Failed";
    refused.level = "error";
    refused.description = "Too many connects under way";
    sendJson(NetStatusMessage(refused));
}

void CConnectionHandler::joinConnectThreads(bool onlyFinished)
{
    std::list<ConnectThread> ending;
    {
        std::lock_guard<std::mutex> lock(m_connectThreadsMutex);
        for (auto it = m_connectThreads.begin(); it != m_connectThreads.end();) {
            const auto next = std::next(it);
            if (!onlyFinished || it->done->load()) {
                ending.splice(ending.end(), m_connectThreads, it);
            }
            it = next;
        }
    }
    for (auto& ended : ending) {
        if (ended.thread.get_id() == std::this_thread::get_id()) {
            ended.thread.detach(); // the handler's last reference went on this connect thread
        } else if (ended.thread.joinable()) {
            ended.thread.join();
        }
    }
}

void CConnectionHandler::runConnect(const Json::Value& message, uint64_t generation,
                                    const std::shared_ptr<INetConnection>& previous)
{
    try {
        if (previous) {
            std::lock_guard<std::mutex> connectOrClose(m_connectCloseMutex);
            closeConnection(previous);
        }
        connectRtmp(message, generation);
    } catch (const std::exception& error) {
        BOOST_LOG_TRIVIAL(warning) << "ConnectionId=" << m_connectionId << " RTMP connect failed: " << error.what();
        sendParseError(kParseFailure);
    } catch (...) {
        BOOST_LOG_TRIVIAL(warning) << "ConnectionId=" << m_connectionId << " RTMP connect failed";
        sendParseError(kParseFailure);
    }
}

void CConnectionHandler::connectRtmp(const Json::Value& message, uint64_t generation)
{
    const std::string url = MemberText(message, "url");
    if (!IsRtmpUrlAllowed(m_settings->RtmpFilterString, url)) {
        if (m_refusedUrls.refuse()) {
            BOOST_LOG_TRIVIAL(warning) << "ConnectionId=" << m_connectionId << " rejected RTMP Connection to "
                                       << LogText(urlWithoutCredentials(url));
        }
        sendJson(NotAllowedMessage(url));
        return;
    }
    m_rtmp.acceptUrl(generation, url);

    const Json::Value& params = message.isObject() ? message["params"] : Json::Value::nullSingleton();
    const std::string ticket = MemberText(params, "ticket");
    const bool reconnection = MemberBool(params, "reconnection");
    const std::string swfUrl = MemberText(params, "swfUrl");
    const int32_t encoding = params.isMember("encoding") ? MemberInt(params, "encoding") : kAmf3Encoding;
    // A recording connect keeps up to 30 s of each played stream in the mixer, not 500 ms.
    m_premix.setRecording(MemberBool(params, "Recording"));

    if (!m_rtmp.isCurrent(generation)) {
        return; // a later connect or a close came first
    }
    BOOST_LOG_TRIVIAL(debug) << "ConnectionId=" << m_connectionId << " Creating RTMP Connection to "
                             << LogText(urlWithoutCredentials(url)) << " Reconnection:" << (reconnection ? 1 : 0);
    auto sink = std::make_shared<GenerationSink>(weak_from_this(), generation);
    std::shared_ptr<INetConnection> connection;
    std::string failure; // what the SDK threw; anything else goes to runConnect
    try {
        connection = createNetConnection(sink, kAmfEncoding0);
    } catch (const Exception& error) {
        failure = ": SDK exception " + std::to_string(error.getCode());
    } catch (const char* text) {
        failure = std::string(": ") + text;
    }
    if (!connection) {
        BOOST_LOG_TRIVIAL(warning) << "ConnectionId=" << m_connectionId << " Failed to create netconnection object"
                                   << failure;
        return;
    }
    connection->setAudioCodecs(kAudioCodecs);
    connection->setVideoCodecs(kVideoCodecs);
    connection->setSwfUrl(swfUrl);
    connection->setObjectEncoding(encoding == kAmf3Encoding ? kAmfEncoding3 : kAmfEncoding0);

    auto arguments = std::make_shared<NsKelCalvane::NsAmf::TUserArguments>();
    arguments->push_back(makePropertyValue(ticket));
    arguments->push_back(makePropertyValue(std::string("lan")));
    arguments->push_back(makePropertyValue(std::string(CALVANE_VERSION_COMMAS)));
    arguments->push_back(makePropertyValue(reconnection));
    connection->addHeader("flashVer", kFlashVersion);
    std::vector<char> bytes;
    {
        TimingScope scope("NsKelCalvane::NsAmf::getSerializedUserArguments");
        bytes = bytesOf(NsKelCalvane::NsAmf::getSerializedUserArguments(arguments));
    }

    sink->setConnectBytes(static_cast<uint32_t>(bytes.size() + url.size()));
    if (!m_rtmp.install(generation, connection, sink)) {
        return; // a later connect or a close came first
    }
    // No lock is held during the call: a close takes the connection out of the slot and closes
    // it meanwhile, which ends the call at once; a later connect leaves it to this thread.
    const bool started = connection->connect(url.c_str(), bytes.data(), static_cast<unsigned>(bytes.size()));
    if (!m_rtmp.connectReturned(generation, connection)) {
        // Superseded while connecting: replaced by a later connect, or closed already by a close
        // (one that came before the call began made the call refuse at once).
        std::lock_guard<std::mutex> connectOrClose(m_connectCloseMutex);
        closeConnection(connection);
        return;
    }
    if (!started) {
        // The SDK reports no status for a URL it cannot use: the browser still hears of the failure.
        BOOST_LOG_TRIVIAL(warning) << "ConnectionId=" << m_connectionId << " RTMP connect to "
                                   << LogText(urlWithoutCredentials(url)) << " could not start";
        NetStatusInfo failed;
        failed.code = "NetConnection.Connect.Failed";
        failed.level = "error";
        failed.description = "Connection failed";
        std::lock_guard<std::mutex> delivery(m_deliveryMutex);
        if (m_rtmp.isCurrent(generation)) {
            sendJson(NetStatusMessage(failed));
        }
        return;
    }
}

void CConnectionHandler::closeConnection(const std::shared_ptr<INetConnection>& connection)
{
    if (!connection) {
        return;
    }
    BOOST_LOG_TRIVIAL(info) << "ConnectionId=" << m_connectionId << " Closing RTMP Connection to "
                            << LogText(urlWithoutCredentials(connection->getUrl()));
    connection->close(true);
}

std::shared_ptr<INetConnection> CConnectionHandler::connectedRtmp() const
{
    auto connection = m_rtmp.connection();
    return connection && connection->isConnected() ? connection : nullptr;
}

// ---- Reports of the RTMP connection -------------------------------------------------------

void CConnectionHandler::onRtmpStatus(uint64_t generation, const NetStatusInfo& info)
{
    if (m_browserGone.load()) {
        return;
    }
    TimingScope scope("CConnectionHandler::onStatus");
    {
        std::lock_guard<std::mutex> delivery(m_deliveryMutex);
        if (!m_rtmp.isCurrent(generation)) {
            return;
        }
        sendJson(NetStatusMessage(info));
    }
    m_rtmpDown.fetch_add(info.code.size() + info.level.size() + info.description.size() + info.details.size() + 4);
    if (info.code == "NetConnection.Connect.Success") {
        if (auto connection = m_rtmp.connectionOf(generation)) {
            connection->setBufferSize(kBufferSize, 1);
            connection->setBufferSize(kBufferSize, 0);
            BOOST_LOG_TRIVIAL(debug) << "ConnectionId=" << m_connectionId << " RTMP Connection to "
                                     << LogText(urlWithoutCredentials(connection->getUrl())) << " Done";
        }
        m_rtmpConnectedAt.store(NowNanoseconds());
    } else if (info.code != "NetConnection.Connect.Closed" && rtmpStatusWarnings().Admit(RateLimitedLogNow())) {
        // A connection the server closed stays in the slot (and keeps its URL) until the next
        // connect; it is not closed from the SDK's own thread.
        BOOST_LOG_TRIVIAL(warning) << "ConnectionId=" << m_connectionId << " RTMP Connection status code: \""
                                   << LogText(info.code) << "\" type: \"" << LogText(info.level) << "\" description: \""
                                   << LogText(info.description) << "\" details: \"" << LogText(info.details) << "\"";
    }
}

void CConnectionHandler::onRtmpCommand(uint64_t generation, const std::string& name, const char* data,
                                       unsigned length)
{
    if (m_browserGone.load()) {
        return;
    }
    m_rtmpDown.fetch_add(length + name.size());
    TimingScope scope("CConnectionHandler::onCommand");
    const Json::Value message = ServerCallMessage(name, data, length);
    std::lock_guard<std::mutex> delivery(m_deliveryMutex);
    if (m_rtmp.isCurrent(generation)) {
        sendJson(message);
    }
}

void CConnectionHandler::onResultObserverResponse(const CResultObserver& observer, ECommandResponse response,
                                                  const char* data, unsigned length)
{
    if (m_browserGone.load()) {
        return;
    }
    TimingScope scope("CConnectionHandler::onResultObserverResponse");
    const Json::Value message = ResponderMessage(observer.responderId(), response, data, length);
    if (m_responders.take(observer)) {
        sendJson(message);
    }
}

// ---- Calls, streams and shared objects ----------------------------------------------------

void CConnectionHandler::handleCall(const Json::Value& message)
{
    const auto connection = connectedRtmp();
    if (!connection) {
        return;
    }
    const std::string name = MemberText(message, "method-name");
    const std::vector<char> bytes = bytesOf(serializeNCCallParams(message));
    std::shared_ptr<CResultObserver> observer;
    if (message.isMember("responderId")) {
        observer = std::make_shared<CResultObserver>(
            MemberText(message, "responderId"),
            std::static_pointer_cast<IResultObserverResponseHandler>(shared_from_this()));
        if (const auto dropped = m_responders.add(observer)) {
            if (m_droppedResponders.refuse()) {
                BOOST_LOG_TRIVIAL(warning)
                    << "ConnectionId=" << m_connectionId << " " << ResponderMap::kCapacity
                    << " calls wait for results; dropped the oldest, responderId " << LogText(*dropped);
            }
        }
    }
    // A call the connection refuses (too much waits unsent) is answered to the browser by the
    // observer and is not counted as sent.
    if (connection->call(name, bytes.data(), static_cast<unsigned>(bytes.size()), observer)) {
        m_rtmpUp.fetch_add(bytes.size() + name.size());
    }
}

void CConnectionHandler::handleCreateSharedObject(const Json::Value& message, bool connect)
{
    const auto connection = connectedRtmp();
    if (!connection) {
        return;
    }
    const std::string name = MemberText(message, "soName");
    const bool persistent = MemberBoolOr(message, "persistence", false);
    if (name.empty()) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(m_sharedObjectLock);
    auto found = m_sharedObjects.find(name);
    if (found == m_sharedObjects.end()) {
        if (m_sharedObjects.size() >= kMaxSharedObjects) {
            if (m_refusedSharedObjects.refuse()) {
                BOOST_LOG_TRIVIAL(warning) << "ConnectionId=" << m_connectionId << " refused shared object "
                                           << LogText(name) << ": " << kMaxSharedObjects << " shared objects exist";
            }
            sendNotFound("name", name, "Shared Object not found");
            return;
        }
        found = m_sharedObjects
                    .emplace(name, makeSharedObjectHandler(name, persistent, connection, m_clientId, this, m_sender))
                    .first;
    }
    if (connect) {
        found->second->connect();
    }
}

void CConnectionHandler::handleDestroySharedObject(const Json::Value& message)
{
    if (connectedRtmp()) {
        closeAndErase(m_sharedObjectLock, m_sharedObjects, MemberText(message, "soName"));
    }
}

void CConnectionHandler::handleCreateNetStream(const Json::Value& message)
{
    const auto connection = connectedRtmp();
    if (!connection) {
        return;
    }
    const std::string streamId = MemberText(message, "nsId");
    std::lock_guard<std::recursive_mutex> lock(m_streamLock);
    if (streamId.empty() || m_streams.count(streamId) != 0) {
        return;
    }
    if (m_streams.size() >= kMaxNetStreams) {
        if (m_refusedStreams.refuse()) {
            BOOST_LOG_TRIVIAL(warning) << "ConnectionId=" << m_connectionId << " refused stream " << LogText(streamId)
                                       << ": " << kMaxNetStreams << " streams exist";
        }
        sendNotFound("nsId", streamId, "Net Stream not found");
        return;
    }
    m_streams.emplace(streamId, makeNetStreamHandler(streamId, connection, m_clientId, this, m_sender));
}

void CConnectionHandler::handleDestroyNetStream(const Json::Value& message)
{
    if (connectedRtmp()) {
        closeAndErase(m_streamLock, m_streams, MemberText(message, "nsId"));
    }
}

} // namespace NsBridge
