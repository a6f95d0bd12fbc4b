// The life cycle of a connection: connect, the connect command and its answer, status
// reports, closing and destruction.

#include "NetConnectionImpl.h"

#include "CallReply.h"
#include "NetStatusReader.h"

#include "rtmp/MessageHelpers.h"
#include "rtmp/RtmpMessage.h"
#include "rtmp/Watchdog.h"

#include <cstdlib>
#include <cstring>

namespace {

// Prefix of every event name a connection subscribes under. OnEvent ignores any name that does not
// start with it, and connect() appends "#" and the attempt's number, as in "CONNECTING_CHANNEL#3".
constexpr const char* kChannelSourceName = "CONNECTING_CHANNEL";
// Appended to every flashVer header value: the default one in sendConnectCommand and any given to
// addHeader.
constexpr const char* kFlashVerSuffix = " (compatible; ZPK/1.0)";

// The status sent when a connection that had a channel ends, whether by close(), by the peer or in
// the destructor.
NetStatusInfo closedStatus()
{
    NetStatusInfo info;
    info.code = "NetConnection.Connect.Closed";
    info.level = "status";
    return info;
}

// The error status of a connect that does not succeed. `details` carries the reason, such as the
// host and port from onConnectFailed or the text of a refusal.
NetStatusInfo failedStatus(std::string details)
{
    NetStatusInfo info;
    info.code = "NetConnection.Connect.Failed";
    info.level = "error";
    info.description = "Connection failed";
    info.details = std::move(details);
    return info;
}

} // namespace

// init() runs only after make_shared has created the object, because it calls shared_from_this(),
// which cannot work inside the constructor.
std::shared_ptr<INetConnection> makeNetConnection(std::weak_ptr<INetConnectionSink> sink, EAmfEncodingType encoding,
                                                  NetConnectionServices services)
{
    auto connection = std::make_shared<NetConnection>(std::move(sink), encoding, std::move(services));
    connection->init();
    return connection;
}

NetConnection::NetConnection(std::weak_ptr<INetConnectionSink> sink, EAmfEncodingType encoding,
                             NetConnectionServices services)
    : m_services(std::move(services)),
      m_sink(std::move(sink)),
      m_mutex(Synchronizer::NewMutex()),
      m_headers(std::make_shared<NsKelCommon::NsAmf::TAmfObject>())
{
    // Read by sendConnectCommand to pick the encoding number it sends. onStatusCommand overwrites
    // it when a Connect.Success status arrives.
    m_objectEncoding = encoding;
}

void NetConnection::init()
{
    auto self = shared_from_this();
    // The interpreter gets only a weak pointer to the connection, so it does not keep the
    // connection alive.
    m_interpreter = Interpreter::create(std::weak_ptr<IMessageHandler>(std::static_pointer_cast<IMessageHandler>(self)));
    if (m_services.createSharedObjectHost) {
        // Without a host, onSharedObjectMessage ignores every shared-object message.
        m_sharedObjectHost = m_services.createSharedObjectHost("");
    }
}

NetConnection::~NetConnection()
{
    // A destructor must not throw, so any exception is logged and swallowed.
    try {
        // Only API version 1 deletes each stream explicitly; other versions just drop the list.
        if (getApiVersion() == kApiVersion1) {
            for (auto& stream : m_streams) {
                stream->deleteStream();
            }
        }
        m_streams.clear();
        // Inside the destructor weak_from_this() can no longer be locked, so detachChannel skips
        // unsubscribing here. Closed is reported only when a channel was still attached.
        if (auto channel = detachChannel(false)) {
            notifyStatus(closedStatus());
        }
    } catch (...) {
        SDK_LOG(NsCommon::LogError, "[NetConnection]: Exception encountered while destroying the connection");
    }
}

void NetConnection::queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id)
{
    ScopedMutexLock lock(m_mutex);
    NsCommon::answerQuery<NsCommon::Offer<IEventSource, IID_IEventSource>,
                          NsCommon::Offer<IEventObserver, IID_IEventObserver>,
                          NsCommon::Offer<INetConnection, IID_INetConnection>,
                          NsCommon::Offer<IMessageHandler, IID_IMessageHandler>>(result, id, this);
}

// Returns true as soon as the channel starts connecting. The outcome arrives later as channel
// events through OnEvent. A null url, an existing channel, an established connection, or an
// earlier close() before any connect all return false.
bool NetConnection::connect(const char* url, const char* data, unsigned length)
{
    if (!url) {
        SDK_LOG(NsCommon::LogError, "[NetConnection]: No url specified in connect() ");
        return false;
    }
    std::shared_ptr<IChannel> channel;
    try {
        std::string bindAddress;
        std::string bindPort;
        {
            ScopedMutexLock lock(m_mutex);
            if (m_connected) {
                SDK_ASSERT_FAILED();
                return false;
            }
            // A channel already here means an attempt is in progress or open; a second connect is
            // refused rather than replacing it.
            if (m_channel) {
                return false;
            }
            if (m_closedBeforeUse) {
                // Its owner gave it up while this connect was on its way: nothing starts.
                SDK_LOG(NsCommon::LogDetail, "[NetConnection]: Closed before its first connect; connect refused");
                return false;
            }
            // Set only after every refusal has passed, so a close() before this point marks the
            // connection as closed before use.
            m_connectBegun = true;
            m_url = url;
            // A new connection logs its first dropped stream-0 media again.
            m_streamZeroDropLogged = false;
            // Arguments belong to this connect only (they may carry a ticket for this server).
            m_connectArguments.reset();
            // The caller's bytes are copied. Null data or a zero length leaves no arguments, and
            // sendConnectCommand moves them out, so they are sent once at most.
            if (data && length > 0) {
                auto arguments = IByteBuffer::Create(length, nullptr);
                arguments->write(data, length);
                m_connectArguments = arguments;
            }
            channel = m_services.createChannel();
            m_channel = channel;
            // Each attempt's events come under a name of their own: those of an attempt given up
            // that were already on their way are told apart from the current one's.
            m_channelEvents = std::string(kChannelSourceName) + "#" + std::to_string(++m_connectAttempts);
            subscribeEvent(channel, shared_from_this(), m_channelEvents, AllEvents);
            // Messages that arrive on the channel go to the interpreter, which calls back
            // onCommand, onData and onResult.
            channel->setDefaultMessageSink(m_interpreter);
            // Copied under the lock so they can be used after it is released.
            bindAddress = m_bindAddress;
            bindPort = m_bindPort;
        }
        // Without the lock: connecting may block on name resolution, and the channel's failure
        // events (from the timer thread) take the lock to give the channel up.
        channel->connect(url, bindAddress, bindPort);
        return true;
    } catch (const Exception& e) {
        SDK_LOG(NsCommon::LogError, "[NetConnection]: Exception encountered in connect() %d", e.getCode());
        // Another connect may have begun since this one failed: its channel is left alone.
        if (currentChannel() == channel) {
            detachChannel(true);
        }
        return false;
    }
}

void NetConnection::OnEvent(EEventId id, std::string name, std::shared_ptr<IPropertySheet> properties)
{
    // rfind with position 0 is a prefix test. Each handler then checks that the attempt named is
    // still the current one.
    if (name.rfind(kChannelSourceName, 0) != 0) {
        return;
    }
    switch (id) {
    case ChannelConnected:
        SDK_LOG(NsCommon::LogTrace, "[NetConnection]: %s connected", name.c_str());
        sendConnectCommand(name);
        break;
    case ChannelConnectFailed:
        SDK_LOG(NsCommon::LogTrace, "[NetConnection]: %s failed", name.c_str());
        onConnectFailed(name, properties);
        break;
    case Disconnected:
        SDK_LOG(NsCommon::LogTrace, "[NetConnection]: %s ended", name.c_str());
        onClosedByPeer(name);
        break;
    default: break;
    }
}

// Runs after the handshake of `attempt`. It takes the attempt's arguments and URL under the lock,
// builds the connect command, registers this connection as the observer of its answer, arms the
// reply watchdog and sends.
void NetConnection::sendConnectCommand(const std::string& attempt)
{
    std::shared_ptr<IChannel> channel;
    std::shared_ptr<IByteBuffer> arguments;
    std::string url;
    {
        ScopedMutexLock lock(m_mutex);
        // An attempt whose channel was given up, or that a newer connect replaced, sends nothing.
        if (attempt != m_channelEvents || !m_channel) {
            return; // given up, or replaced by a newer connect
        }
        channel = m_channel;
        arguments = std::move(m_connectArguments);
        url = m_url;
    }
    if (!channel) {
        return;
    }
    auto description = createPropertySheet();
    setPropertyValue<char>(description, PropMessageType, static_cast<char>(Amf0Command));
    setPropertyValue<int>(description, PropCommandType, kCommandConnect);
    std::string application;
    std::string instance;
    NsKelCalvane::getApplicationFromUrl(url, application, instance);
    // With an instance the app is "application/instance"; otherwise it is the application alone.
    setPropertyValue<std::string>(description, PropApp, instance.empty() ? application : application + "/" + instance);
    setPropertyValue<std::string>(description, PropTcUrl, url);
    {
        std::lock_guard<std::mutex> fields(m_commandFieldsMutex);
        // The default flashVer is added only when no header at all was added, and it then stays in
        // m_headers for later connects. Adding any other header first means no flashVer is sent.
        if (m_headers->empty()) {
            m_headers->emplace_back("flashVer", makePropertyValue<std::string>(std::string("ZPK/1.0") + kFlashVerSuffix));
        }
        // A copy: headers added later belong to the next connect command.
        setPropertyValue<NsKelCalvane::NsAmf::TAmfObjectPtr>(
            description, PropConnectExtras, std::make_shared<NsKelCommon::NsAmf::TAmfObject>(*m_headers));
        setPropertyValue<std::string>(description, PropSwfUrl, m_swfUrl);
    }
    setPropertyValue<int>(description, PropAudioCodecs, m_audioCodecs.load());
    setPropertyValue<int>(description, PropVideoCodecs, m_videoCodecs.load());
    // Any encoding other than kAmfEncoding0 is sent as 3.
    setPropertyValue<int>(description, PropObjectEncoding, m_objectEncoding.load() != kAmfEncoding0 ? 3 : 0);
    if (arguments) {
        setPropertyValue<std::shared_ptr<IByteBuffer>>(description, PropUserArguments, arguments);
    }
    auto message = m_interpreter->CreateCommandMessage(channel->getProtocolId(), description);
    if (!message) {
        return;
    }
    // Through this registration the server's answer reaches onResult.
    m_interpreter->registerResultObserver(message, std::weak_ptr<IResultObserver>(
                                                       std::static_pointer_cast<IResultObserver>(shared_from_this())));
    // Cleared before the watchdog is armed, so an answer to an earlier attempt cannot stop this
    // attempt's timer.
    m_connectAnswered = false;
    // A server that answers slowly, or whose chunks cannot be followed, must not hold the attempt
    // open without a status.
    std::weak_ptr<NetConnection> self = weak_from_this();
    std::weak_ptr<IChannel> attemptChannel = channel;
    // The callback holds only weak pointers and keeps neither the connection nor the channel
    // alive. If either is gone, it does nothing.
    Watchdog::arm(self, m_connectReplyTimeoutMs.load(), [self, attemptChannel] {
        if (auto connection = self.lock()) {
            connection->connectReplyExpired(attemptChannel.lock());
        }
    });
    if (!channel->send(message, PriorityData)) {
        if (channel->isClosed()) {
            // Lost or closed since its handshake: that end is reported as such.
            SDK_LOG(NsCommon::LogDetail, "[NetConnection]: The connect command was not sent: the connection is closed");
            return;
        }
        // A new connection holds next to nothing: it is the bound on all connections of the
        // process that refuses.
        SDK_LOG(NsCommon::LogError,
                "[NetConnection]: The connect command was refused: %llu bytes wait unsent for the servers of the "
                "process (or %llu for this one)",
                static_cast<unsigned long long>(getMaxUnsentBytesPerProcess()),
                static_cast<unsigned long long>(kMaxUnsentBytes));
        // Only while this channel is still the current one; otherwise a newer connect or a close()
        // owns the status report.
        if (currentChannel() == channel) {
            detachChannel(true);
            notifyStatus(failedStatus("Too much data waits unsent for the servers"));
        }
        return;
    }
    // The sink hears of the command only once the channel has accepted it.
    if (auto sink = m_sink.lock()) {
        sink->onConnectCommandSent();
    }
}

// The timer ends the attempt only if it is still unanswered and its channel is still attached. If
// either has changed, the answer or whatever replaced the channel has already decided the outcome.
void NetConnection::connectReplyExpired(const std::shared_ptr<IChannel>& attempt)
{
    if (!attempt || m_connectAnswered.load() || currentChannel() != attempt) {
        return;
    }
    SDK_LOG(NsCommon::LogError, "[NetConnection]: No answer to the connect command within %u ms",
            m_connectReplyTimeoutMs.load());
    // Queued messages are discarded, since the attempt is abandoned.
    detachChannel(true);
    notifyStatus(failedStatus("No answer to the connect command"));
}

void NetConnection::onResult(ECommandResponse response, const char* data, unsigned length)
{
    auto reply = NsKelCalvane::adoptBlock(data, length);
    // Only a result or an error counts as an answer; anything else leaves the watchdog running.
    if (response != kCommandResponseResult && response != kCommandResponseError) {
        return;
    }
    // From here on the watchdog does nothing for this attempt.
    m_connectAnswered = true;
    NetStatusInfo info;
    bool readable = false;
    NsKelCalvane::NsAmf::TAmfObjectPtr properties;
    // The reply holds the command object first and then the information object. The returned value
    // is where the first object ends, and it is used below as the start of the second.
    const unsigned first = NsKelCalvane::readStatusObject(reply, properties);
    if (first == NsKelCalvane::NsAmf::kAmfFailure) {
        SDK_LOG(NsCommon::LogError,
                "[NetConnection]: Encountered amf deserialization error in onResult while parsing response buffer");
    } else {
        if (properties) {
            // The server's fmsVer, when present, becomes the details of the reported status.
            info.details = NsKelCalvane::firstMemberText(*properties, "fmsVer");
        }
        NsKelCalvane::NsAmf::TAmfObjectPtr information;
        if (NsKelCalvane::readStatusObject(reply->view(first, kWholeBuffer), information) ==
            NsKelCalvane::NsAmf::kAmfFailure) {
            SDK_LOG(NsCommon::LogError, "[NetConnection]: Encountered amf deserialization error in onResult while "
                                        "parsing onStatus arguments");
        } else {
            readable = true;
            if (information) {
                NsKelCalvane::readStatusMembers(*information, true, info);
            }
        }
    }
    // For example, a result without a readable code is reported as Connect.Success. A result
    // carrying Connect.Success marks the connection connected. A result with any other code is
    // reported as it is, and the connection stays unconnected.
    if (response == kCommandResponseResult) {
        // The server accepted: that is reported even when its details cannot be read. A result
        // that carries another code (a refusal) leaves the connection unconnected.
        if (info.code.empty()) {
            info.code = "NetConnection.Connect.Success";
            info.level = "status";
        }
        if (info.code == "NetConnection.Connect.Success") {
            ScopedMutexLock lock(m_mutex);
            // A connection closed meanwhile stays closed.
            m_connected = m_channel != nullptr;
        }
        notifyStatus(info);
        return;
    }
    // A readable error is reported as it is, and the channel is not detached here.
    if (readable) {
        notifyStatus(info);
        return;
    }
    // A refusal that cannot be read: report a failed connect and give the connection up.
    detachChannel(true);
    notifyStatus(failedStatus(""));
}

// Reports a failed connect only when `attempt` still owns the channel. With no properties the
// details read "Host:  Port: 0".
void NetConnection::onConnectFailed(const std::string& attempt, const std::shared_ptr<IPropertySheet>& properties)
{
    if (!detachChannel(false, attempt)) {
        SDK_LOG(NsCommon::LogDetail, "[NetConnection]: The failure of %s comes after its end was reported",
                attempt.c_str());
        return;
    }
    std::string host;
    int port = 0;
    if (properties) {
        host = getPropertyValue<std::string>(properties, PropHost);
        port = getIntValue(getProperty(properties, PropPort));
    }
    notifyStatus(failedStatus("Host: " + host + " Port: " + std::to_string(port)));
}

void NetConnection::onStatusCommand(const CommandFormat& command)
{
    // Without a sink nothing is parsed, since there is no one to report to.
    if (m_sink.expired()) {
        return;
    }
    NsKelCalvane::NsAmf::TAmfObjectPtr information;
    if (NsKelCalvane::readStatusObject(command.m_arguments, information) == NsKelCalvane::NsAmf::kAmfFailure) {
        SDK_LOG(NsCommon::LogError,
                "[NetConnection]: Encountered amf deserialization error in onCommand while parsing onStatus buffer");
        return;
    }
    NetStatusInfo info;
    if (information) {
        NsKelCalvane::readStatusMembers(*information, false, info);
    }
    if (info.code == "NetConnection.Connect.Success") {
        // Any nonzero objectEncoding in the status switches to kAmfEncoding3.
        m_objectEncoding = info.objectEncoding != 0 ? kAmfEncoding3 : kAmfEncoding0;
    }
    notifyStatus(info);
}

// Safe to call more than once. Closed is reported only by the call that actually detached a
// channel.
void NetConnection::close(bool discardMsgs)
{
    SDK_LOG(NsCommon::LogDetail, "[NetConnection]: Inside close with discardMsgs set to %d", discardMsgs ? 1 : 0);
    {
        ScopedMutexLock lock(m_mutex);
        // Sticky: once set, it stays set, and every later connect() refuses.
        m_closedBeforeUse = m_closedBeforeUse || !m_connectBegun;
    }
    if (detachChannel(discardMsgs)) {
        notifyStatus(closedStatus());
    }
    SDK_LOG(NsCommon::LogDetail, "[NetConnection]: Outside close");
}

void NetConnection::onClosedByPeer(const std::string& attempt)
{
    // An empty `attempt`, as with the server's "close" command, ends whichever channel is current.
    if (!detachChannel(false, attempt)) {
        SDK_LOG(NsCommon::LogDetail, "[NetConnection]: The end of %s comes after its end was reported",
                attempt.empty() ? "the connection" : attempt.c_str());
        return;
    }
    notifyStatus(closedStatus());
}

// The lock covers only the swap: the channel is moved out and m_connected and the connect
// arguments are cleared. Refusal runs, unsubscribing and closing happen after the lock is
// released. Result observers are released even when no channel was here.
std::shared_ptr<IChannel> NetConnection::detachChannel(bool discardMsgs, const std::string& attempt)
{
    std::shared_ptr<IChannel> channel;
    {
        ScopedMutexLock lock(m_mutex);
        // A named attempt that no longer owns the channel leaves everything untouched and returns
        // empty, which tells the caller its end was already reported.
        if (!attempt.empty() && (attempt != m_channelEvents || !m_channel)) {
            return nullptr;
        }
        channel = std::move(m_channel);
        m_connected = false;
        m_connectArguments.reset();
    }
    if (channel) {
        endBackloggedCalls();
        NsKelCalvane::endDroppedReplies(*m_droppedReplies);
        // Events of a channel given up are no longer this connection's business.
        if (auto self = weak_from_this().lock()) {
            unsubscribeEvent(channel, self, AllEvents);
        }
        channel->close(discardMsgs);
    }
    // Calls still waiting for an answer will not get one.
    if (m_interpreter) {
        m_interpreter->releaseResultObservers();
    }
    return channel;
}

// A snapshot of the current channel. Callers compare it with a channel they hold to learn whether
// their attempt is still the current one.
std::shared_ptr<IChannel> NetConnection::currentChannel()
{
    ScopedMutexLock lock(m_mutex);
    return m_channel;
}

// Version 0 sinks receive each field as a C string, and version 1 sinks receive the whole struct.
// Other versions, or a sink that is gone, get nothing.
void NetConnection::notifyStatus(const NetStatusInfo& info)
{
    auto sink = m_sink.lock();
    if (!sink) {
        return;
    }
    switch (getApiVersion()) {
    case kApiVersion0:
        sink->onStatus(info.code.c_str(), info.level.c_str(), info.description.c_str(), info.details.c_str(),
                       info.exRedirect.c_str());
        break;
    case kApiVersion1: sink->onStatus(info); break;
    default: break;
    }
}

bool NetConnection::addHeader(const char* name, const char* value)
{
    // A null or empty name is refused.
    if (!name || !*name) {
        SDK_LOG(NsCommon::LogError, "[NetConnection]: Exception encountered in addHeader() %d", 20);
        return false;
    }
    // A null value is stored as an empty string.
    std::string stored = value ? value : "";
    // The name is matched case-insensitively. For example, a flashVer of "X" is stored as "X
    // (compatible; ZPK/1.0)", and an empty one becomes the default with the suffix.
    if (compareNoCase(name, "flashVer") == 0) {
        stored = (stored.empty() ? std::string("ZPK/1.0") : stored) + kFlashVerSuffix;
    }
    std::lock_guard<std::mutex> fields(m_commandFieldsMutex);
    // Headers are appended, so duplicates are kept. They go out with the next connect command.
    m_headers->emplace_back(name, makePropertyValue<std::string>(stored));
    return true;
}

void NetConnection::setSwfUrl(std::string swfUrl)
{
    std::lock_guard<std::mutex> fields(m_commandFieldsMutex);
    m_swfUrl = std::move(swfUrl);
}

std::string NetConnection::getUrl()
{
    ScopedMutexLock lock(m_mutex);
    return m_url;
}

// A two-call protocol. With a null buffer, or one too small, *length is set to the size needed and
// the call returns false. A 20-character URL needs 21 bytes, for its terminator. On success
// *length is left as it was.
bool NetConnection::getUrl(char* buffer, unsigned* length)
{
    if (!length) {
        return false;
    }
    const std::string url = getUrl();
    const unsigned needed = static_cast<unsigned>(url.size()) + 1;
    if (!buffer || *length < needed) {
        *length = needed;
        return false;
    }
    // Copies the terminating null as well.
    std::memcpy(buffer, url.c_str(), needed);
    return true;
}
