/*
 * Stands for one browser net stream on the RTMP connection. makeNetStreamHandler creates the
 * handler and then calls init, which asks the connection for an SDK stream with the handler itself
 * as sink. Browser requests enter through handleMessage and act on that stream. The stream's
 * reports come back through the sink callbacks: statuses and data become "NsSync" JSON, video
 * becomes binary frames (in pieces when the owner wants fragmentation), and audio goes either to
 * the owner's premix or out as frames. Four byte counters add up traffic in each direction, and
 * the "info" request reports them.
 */
#include "NetStreamHandler.h"

#include "bridge/AmfToJson.h"
#include "bridge/BrowserJson.h"
#include "bridge/CoreSettings.h"
#include "bridge/DecoderConfiguration.h"
#include "bridge/JsonToAmf.h"
#include "bridge/LogText.h"
#include "bridge/NetConnectionMessages.h"
#include "bridge/MediaFrame.h"
#include "bridge/SteadyClock.h"
#include "bridge/VideoKeyFrame.h"

#include "platform/LogLevel.h"
#include "platform/TimingScope.h"

#include <boost/log/trivial.hpp>

#include <cstdlib>
#include <cstring>

namespace NsBridge {

namespace {

// Keys of the client's media queues; the first one (1) is also the connection's premix key.
std::atomic<uint64_t> g_lastStreamKey{0};

// Used only in the debug line; the frame type comes from IsKeyPicture.
constexpr uint8_t kKeyFrameBit = 0x10; // the key frame bit as received, for the debug line

uint32_t length32(const std::string& text)
{
    return static_cast<uint32_t>(text.size());
}

// A null text counts as 0 bytes.
uint32_t textLength(const char* text)
{
    return text ? static_cast<uint32_t>(std::strlen(text)) : 0;
}

std::string describeSdkFailure(const Exception& failure)
{
    return "SDK exception " + std::to_string(failure.getCode());
}

} // namespace

// init must run after make_shared, because it passes shared_from_this() to the SDK as the stream's
// sink.
std::shared_ptr<CNetStreamHandler> makeNetStreamHandler(const std::string& streamId,
                                                        const std::weak_ptr<INetConnection>& connection,
                                                        uint32_t clientId, IConnectionHandler* owner,
                                                        ICalvaneServer* sender)
{
    auto handler = std::make_shared<CNetStreamHandler>(streamId, connection, clientId, owner, sender);
    handler->init();
    return handler;
}

// The fetch_add gives handlers process-wide keys 1, 2, 3 and so on, so no two handlers share a
// key.
CNetStreamHandler::CNetStreamHandler(std::string streamId, std::weak_ptr<INetConnection> connection,
                                     uint32_t clientId, IConnectionHandler* owner, ICalvaneServer* sender)
    : m_connection(std::move(connection))
    , m_streamId(std::move(streamId))
    , m_streamKey(g_lastStreamKey.fetch_add(1) + 1)
    , m_clientId(clientId)
    , m_sender(sender)
    , m_owner(owner)
{
}

// The SDK stream is removed only while the connection still exists and is connected. The premix
// buffer is erased by stream id in every case.
CNetStreamHandler::~CNetStreamHandler()
{
    close();
    m_owner->erasePremixBuffer(m_streamId);
    const auto connection = m_connection.lock();
    if (m_stream && connection && connection->isConnected()) {
        connection->removeNetStream(m_stream);
    }
}

// If the connection has already gone, m_stream stays null, and every request and media path checks
// for that.
void CNetStreamHandler::init()
{
    if (const auto connection = m_connection.lock()) {
        m_stream = connection->createNetStream(std::static_pointer_cast<INetStreamSink>(shared_from_this()));
    }
}

std::string CNetStreamHandler::getStreamName() const
{
    std::lock_guard<std::mutex> lock(m_nameMutex);
    return m_streamName;
}

void CNetStreamHandler::setStreamName(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_nameMutex);
    m_streamName = name;
}

// The byte count that sendJsonMessage returns is added to the upward WebSocket counter.
void CNetStreamHandler::sendJson(const Json::Value& message)
{
    m_wsUp.fetch_add(m_sender->sendJsonMessage(m_clientId, message, NowNanoseconds()));
}

// ---- Requests of the browser --------------------------------------------------------------

void CNetStreamHandler::handleMessage(const Json::Value& message, uint32_t textLength)
{
    // The request's text length is counted before its method is examined, so unknown and failing
    // requests count too.
    m_wsDown.fetch_add(textLength);
    TimingScope timing("CNetStreamHandler::handleMessage");
    const std::string method = MemberText(message, "method");
    try {
        if (method == "play") {
            playFromMessage(message);
        } else if (method == "stop") {
            close();
        } else if (method == "pause") {
            if (m_stream) {
                // A "pause" request without a "pause" member pauses.
                m_stream->pause(MemberBoolOr(message, "pause", true));
            }
        } else if (method == "publish") {
            publish(message);
        } else if (method == "receiveAudio" || method == "receiveVideo") {
            if (m_stream) {
                m_stream->receiveMedia(method == "receiveAudio" ? EMessageType::Audio : EMessageType::Video,
                                       MemberBool(message, "action"));
            }
        } else if (method == "setBufSize") {
            setBufferSize(message);
        } else if (method == "info") {
            sendJson(getDetails());
        } else if (method == "send") {
            send(message);
        } else {
            answerUnknownMethod(method);
            return;
        }
    } catch (const Exception& failure) {
        // The stream has no id (yet, or any more): the request has no effect.
        if (m_refusedRequests.refuse()) {
            BOOST_LOG_TRIVIAL(warning) << "ConnectionId=" << m_owner->getConnectionId() << " stream "
                                       << LogText(m_streamId) << " refused " << LogText(method) << ": "
                                       << describeSdkFailure(failure);
        }
    }
}

void CNetStreamHandler::answerUnknownMethod(const std::string& method)
{
    if (m_refusedMethods.refuse()) {
        BOOST_LOG_TRIVIAL(warning) << "ConnectionId=" << m_owner->getConnectionId()
                                   << " CNetStreamHandler::handleMessage unhandled function " << LogText(method);
    }
    m_wsUp.fetch_add(m_sender->sendMethodNotFound(m_clientId, "NsSync", m_streamId, method, NowNanoseconds()));
}

void CNetStreamHandler::playFromMessage(const Json::Value& message)
{
    const std::string name = MemberText(message, "streamName");
    // Each of these options keeps its earlier value unless the request names it, so they carry
    // over to later plays.
    if (message.isMember("MinFrameDuration")) {
        m_minFrameDuration = MemberUInt(message, "MinFrameDuration");
    }
    if (message.isMember("OverrideEncoding")) {
        m_overrideEncoding = MemberBool(message, "OverrideEncoding");
    }
    if (message.isMember("WantRawData")) {
        m_wantRawData = MemberBool(message, "WantRawData");
    }
    // Without "start", "length" or "reset", the defaults -2, -1 and 1 are passed on.
    const double start = message.isMember("start") ? MemberDouble(message, "start") : -2;
    const double length = message.isMember("length") ? MemberDouble(message, "length") : -1;
    const uint32_t reset = message.isMember("reset") ? MemberUInt(message, "reset") : 1;
    play(name, start, length, reset);
}

void CNetStreamHandler::play(const std::string& name, double start, double length, uint32_t reset)
{
    TimingScope timing("CNetStreamHandler::play");
    if (name.empty()) {
        return;
    }
    setStreamName(name);
    if (!m_stream) {
        return;
    }
    // The SDK sends reset + 2 x ignoreTimestamp: the browser's 0 to 3 reach the server as given.
    if (m_stream->play(name.c_str(), start, length, (reset & ~2u) != 0, reset > 1)) {
        // Only the name's length is counted as sent, and only when the SDK accepted the play.
        m_owner->addSentBytes(true, length32(name));
    } else {
        answerNotSent("play");
    }
}

void CNetStreamHandler::publish(const Json::Value& message)
{
    const std::string name = MemberText(message, "streamName");
    setStreamName(name);
    // The name is stored even when it is empty, but an empty name sends no publish. Streams are
    // always published in "live" mode.
    if (!name.empty() && m_stream && !m_stream->publish(name.c_str(), "live")) {
        answerNotSent("publish");
    }
}

void CNetStreamHandler::answerNotSent(const char* method)
{
    // A stream without its id has been logged by the SDK and tells the browser nothing, as
    // before its creation was reported; one with an id had its command refused by the connection:
    // because it is closed, or because too much waits unsent for the server.
    if (m_stream->getStreamId() != 0) {
        // Callers reach this only with a non-null m_stream.
        sendJson(RequestErrorMessage("NsSync", m_streamId,
                                     m_stream->isConnectionClosed() ? "NetConnection.Connect.Closed" : "Request not sent",
                                     method));
    }
}

void CNetStreamHandler::setBufferSize(const Json::Value& message)
{
    // Only the counts the request names are overwritten.
    if (message.isMember("audioFrameCount")) {
        m_audioFrameCount = MemberUInt(message, "audioFrameCount");
    }
    if (message.isMember("videoFrameCount")) {
        m_videoFrameCount = MemberUInt(message, "videoFrameCount");
    } else {
        answerUnknownMethod("setBufSize");
    }
}

void CNetStreamHandler::send(const Json::Value& message)
{
    // A request missing any of the three members is dropped without an answer.
    if (!message.isMember("method-name") || !message.isMember("timestamp") || !message.isMember("params")) {
        return;
    }
    const std::string name = MemberText(message, "method-name");
    const double timestamp = MemberDouble(message, "timestamp");
    const auto arguments = serializeNCCallParams(message);
    const unsigned size = arguments->getSize();
    // Once detached, the serialized block belongs to whoever receives it: the stream, or std::free
    // below. A size of 0 sends a null pointer.
    char* bytes = size > 0 ? static_cast<char*>(arguments->detach()) : nullptr;
    if (m_stream) {
        m_stream->send(name.c_str(), bytes, size, timestamp);
    } else {
        std::free(bytes);
    }
}

void CNetStreamHandler::close()
{
    // Clearing the name means that later debug lines and premixed audio see an empty name until
    // the next play or publish.
    if (m_stream) {
        m_stream->close();
        setStreamName({});
    }
}

Json::Value CNetStreamHandler::getDetails() const
{
    Json::Value info;
    info["type"] = "NSFunc";
    info["method"] = "info";
    info["streamName"] = getStreamName();
    info["rtmpDown"] = Json::UInt64(m_rtmpDown.load());
    info["rtmpUp"] = Json::UInt64(m_rtmpUp.load());
    info["wsDown"] = Json::UInt64(m_wsDown.load());
    info["wsUp"] = Json::UInt64(m_wsUp.load());
    return info;
}

// ---- Media the browser publishes ----------------------------------------------------------

void CNetStreamHandler::sendAudio(uint32_t timestamp, const std::shared_ptr<CRandomAccessStream>& payload)
{
    sendMedia(timestamp, EMessageType::Audio, payload);
}

void CNetStreamHandler::sendVideo(uint32_t timestamp, const std::shared_ptr<CRandomAccessStream>& payload)
{
    sendMedia(timestamp, EMessageType::Video, payload);
}

void CNetStreamHandler::sendMedia(uint32_t timestamp, EMessageType type,
                                  const std::shared_ptr<CRandomAccessStream>& payload)
{
    // When there is no stream or no payload, the payload is left undetached with its owner.
    if (!m_stream || !payload) {
        return;
    }
    const uint32_t size = payload->GetSize();
    uint32_t capacity = 0;
    // The capacity is not used. An empty block is freed here, because the stream is not called.
    uint8_t* block = payload->Detach(capacity);
    if (size == 0) {
        std::free(block);
        return;
    }
    // The stream takes the block over whatever the outcome.
    m_stream->sendMessage(timestamp, type, reinterpret_cast<char*>(block), static_cast<int>(size));
}

// ---- What the stream reports --------------------------------------------------------------

void CNetStreamHandler::countReceived(uint32_t count)
{
    // Every byte received is counted both on this stream and in the owner's totals.
    m_rtmpDown.fetch_add(count);
    m_owner->addReceivedBytes(true, count);
}

Json::Value CNetStreamHandler::syncMessage(const char* method) const
{
    Json::Value message;
    message["type"] = "NsSync";
    message["method"] = method;
    message["nsId"] = m_streamId;
    return message;
}

void CNetStreamHandler::onStatus(const char* code, const char* level, const char* description, const char* details)
{
    TimingScope timing("CNetStreamHandler::onStatus");
    // Only the code's length is counted, not the level, description or details.
    countReceived(textLength(code));
    Json::Value message = syncMessage("onStatus");
    // A null code or level is sent as an empty string; description and details are added only when
    // present.
    message["status"]["code"] = code ? code : "";
    message["status"]["type"] = level ? level : "";
    if (description) {
        message["status"]["description"] = description;
    }
    if (details) {
        message["status"]["details"] = details;
    }
    sendJson(message);
}

void CNetStreamHandler::onPlayStatus(const char* code, const char*)
{
    TimingScope timing("CNetStreamHandler::onPlayStatus");
    countReceived(textLength(code));
}

void CNetStreamHandler::onData(const char* name, const char* data, unsigned length)
{
    // The SDK's block is freed when this scope ends, on every path.
    const std::unique_ptr<char, decltype(&std::free)> block(const_cast<char*>(data), &std::free);
    TimingScope timing("CNetStreamHandler::onData");
    countReceived(length);
    Json::Value message = syncMessage("onData");
    message["cmdString"] = name ? name : "";
    if (length != 0 && data) {
        deserializeNCCallParams(data, length, message["params"]);
    }
    sendJson(message);
}

void CNetStreamHandler::onMessage(unsigned timestamp, unsigned type, const char* data, unsigned length)
{
    const std::unique_ptr<char, decltype(&std::free)> block(const_cast<char*>(data), &std::free);
    TimingScope timing("CNetStreamHandler::onMessage");
    countReceived(length);
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    // Message types other than audio and video are counted but otherwise dropped.
    if (type == static_cast<unsigned>(EMessageType::Audio)) {
        handleAudioMessage(timestamp, bytes, length);
    } else if (type == static_cast<unsigned>(EMessageType::Video)) {
        handleVideoMessage(timestamp, bytes, length);
    }
}

void CNetStreamHandler::handleVideoMessage(uint32_t timestamp, const uint8_t* data, uint32_t length)
{
    if (!data || length == 0) {
        return;
    }
    TimingScope timing("CNetStreamHandler::HandleVideoMessage");
    const bool keyFrameBit = (data[0] & kKeyFrameBit) != 0;
    // Only a key frame with a picture starts a segment for the drop rules; an end of sequence, a
    // configuration or a command frame goes or stays with the segment it follows.
    const uint8_t firstType = IsKeyPicture(data, length) ? uint8_t{kMediaVideoKeyFrame} : uint8_t{kMediaVideo};
    // The level check avoids building the debug text when debug lines would be discarded.
    if (LogLevelPasses(boost::log::trivial::debug)) {
        BOOST_LOG_TRIVIAL(debug) << "ConnectionId=" << m_owner->getConnectionId()
                                 << "Got Video message for streamId = \"" << LogText(m_streamId) << "\" streamName = \""
                                 << LogText(getStreamName()) << "\" length=" << length << " timeStamp=" << timestamp
                                 << " codec=" << (data[0] & 0x0F) << " bKeyFrame=" << (keyFrameBit ? 1 : 0)
                                 << " avcPacketType=" << (length > 1 ? int{data[1]} : 0);
    }
    // The configuration flag is set on the whole frame, or on each of its pieces.
    const bool configuration = IsAvcDecoderConfiguration(data, length);
    // Without fragmentation, the frame has no pieces-left field: a 9-byte head plus the id, then
    // the whole payload.
    if (!m_owner->wantsVideoFragmentation()) {
        sendFrame(MakeMediaFrame(firstType, timestamp, m_streamId, std::nullopt, data, length, NowNanoseconds()),
                  configuration);
        return;
    }
    // Example: length 2500 and a maximum of 1000 give 3 pieces. They start at 0, 1000 and 2000,
    // with sizes 1000, 1000 and 500 and pieces-left values 2, 1 and 0.
    const uint32_t pieceSize = VideoPieceSize(GetMaxVideoPacketSize(), length);
    const uint32_t pieces = length / pieceSize + (length % pieceSize != 0 ? 1 : 0);
    for (uint32_t piece = 0; piece < pieces; ++piece) {
        const uint32_t position = piece * pieceSize;
        const uint32_t size = std::min(pieceSize, length - position);
        // Fits in 16 bits, because VideoPieceSize keeps the piece count at or below 65535.
        const auto left = static_cast<uint16_t>(pieces - piece - 1);
        // Only the first piece carries the key or plain video type; every later piece is typed as
        // a fragment.
        QueuedPacket frame = MakeMediaFrame(piece == 0 ? firstType : uint8_t{kMediaVideoFragment}, timestamp,
                                            m_streamId, left, data + position, size, NowNanoseconds());
        BOOST_LOG_TRIVIAL(debug) << "ConnectionId=" << m_owner->getConnectionId()
                                 << "Video SubPacket Details:  SubPacket Index=" << left << " SubPacket Size=" << size
                                 << " Current Position=" << position;
        sendFrame(std::move(frame), configuration);
    }
}

void CNetStreamHandler::handleAudioMessage(uint32_t timestamp, const uint8_t* data, uint32_t length)
{
    TimingScope timing("CNetStreamHandler::HandleAudioMessage");
    if (!data || length == 0) {
        // An empty audio message marks a gap in the premix path, whether or not the owner
        // premixes.
        m_premixPath.markGap();
        return;
    }
    if (LogLevelPasses(boost::log::trivial::debug)) {
        BOOST_LOG_TRIVIAL(debug) << "ConnectionId=" << m_owner->getConnectionId()
                                 << "Got audio message for streamId = \"" << LogText(m_streamId) << "\" streamName = \""
                                 << LogText(getStreamName()) << "\" length=" << length << " timeStamp=" << timestamp
                                 << " sound format=" << (data[0] >> 4);
    }
    // The one place where received audio leaves this handler: into the connection's mixer, or
    // framed for the browser.
    if (m_owner->wantsPremixedAudio()) {
        premixAudio(timestamp, data, length, getStreamName());
        return;
    }
    // Audio at time 0 is dropped, except the AAC configuration, which the browser needs.
    const bool configuration = IsAacDecoderConfiguration(data, length);
    // This rule applies only to framed audio; premixed audio at time 0 goes to the mixer like any
    // other.
    if (timestamp == 0 && !configuration) {
        return;
    }
    sendFrame(MakeMediaFrame(kMediaAudio, timestamp, m_streamId, std::nullopt, data, length, NowNanoseconds()),
              configuration);
}

void CNetStreamHandler::premixAudio(uint32_t timestamp, const uint8_t* data, uint32_t length, const std::string& name)
{
    // The callback holds `name` by reference, so it must not be kept past this call.
    m_premixPath.handleAudio(timestamp, data, length, m_owner->getPremixSampleRate(),
                             [this, &name](uint32_t pcmTimestamp, const DataSpan& pcm) {
                                 m_owner->addPremixAudio(m_streamId, name, pcmTimestamp, pcm);
                             });
}

void CNetStreamHandler::sendFrame(QueuedPacket frame, bool decoderConfiguration)
{
    // The flag travels on the frame itself, and the bytes that sendMediaFrame reports are added to
    // the upward WebSocket counter.
    frame.decoderConfiguration = decoderConfiguration;
    m_wsUp.fetch_add(m_sender->sendMediaFrame(m_clientId, m_owner, m_streamKey, std::move(frame)));
}

// Server side only: a client's stream never hears these.
void CNetStreamHandler::onPublish(const char*, const char*)
{
    // These callbacks only time themselves and have no other effect.
    TimingScope timing("CNetStreamHandler::onPublish");
}
void CNetStreamHandler::onUnpublish()
{
    TimingScope timing("CNetStreamHandler::onUnpublish");
}
void CNetStreamHandler::onPlay(const char*, double, double, bool, bool)
{
    TimingScope timing("CNetStreamHandler::onPlay");
}
void CNetStreamHandler::onSeek(double)
{
    TimingScope timing("CNetStreamHandler::onSeek");
}
void CNetStreamHandler::onPause(bool, bool)
{
    TimingScope timing("CNetStreamHandler::onPause");
}
void CNetStreamHandler::onReceive(unsigned, bool)
{
    TimingScope timing("CNetStreamHandler::onReceive");
}
void CNetStreamHandler::onClose()
{
    TimingScope timing("CNetStreamHandler::onClose");
}
void CNetStreamHandler::onStop()
{
    TimingScope timing("CNetStreamHandler::onStop");
}

} // namespace NsBridge
