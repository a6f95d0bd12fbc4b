#pragma once
// One RTMP stream of a browser ("nsId"): carries out the browser's "NSFunc" requests on the SDK
// stream, turns the stream's status and data into "NsSync" messages, every received audio and
// video message into a binary frame (video cut into pieces while the connection asks for it;
// audio goes to the connection's mixer instead while it wants premixed audio), and passes the
// frames the browser publishes on to the stream.
//
// Threads: requests and the browser's frames arrive on the dispatcher thread under the
// connection handler's stream lock; the sink callbacks run on the I/O loop thread that serves the
// RTMP connection, one at a time, and must not block. The stream name is guarded by its own
// mutex, the counters are atomic; the premix path is used on that loop thread only.
//
// Ownership: the connection handler holds this handler and outlives it; the SDK stream holds it
// weakly as its sink.

#include "bridge/ICalvaneServer.h"
#include "bridge/IChildHandlers.h"
#include "bridge/IConnectionHandler.h"
#include "bridge/PremixAudioPath.h"
#include "bridge/RefusalLog.h"

#include "rtmp/NetConnection.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace NsBridge {

class CNetStreamHandler final : public INetStreamHandler,
                                public INetStreamSink,
                                public std::enable_shared_from_this<CNetStreamHandler> {
public:
    CNetStreamHandler(std::string streamId, std::weak_ptr<INetConnection> connection, uint32_t clientId,
                      IConnectionHandler* owner, ICalvaneServer* sender);
    ~CNetStreamHandler() override;

    // Creates the SDK stream (the connection sends "createStream"); needs a shared owner.
    void init();

    // INetStreamHandler
    void handleMessage(const Json::Value& message, uint32_t textLength) override;
    void sendAudio(uint32_t timestamp, const std::shared_ptr<CRandomAccessStream>& payload) override;
    void sendVideo(uint32_t timestamp, const std::shared_ptr<CRandomAccessStream>& payload) override;
    void close() override;
    std::string getStreamName() const override;
    void play(const std::string& name, double start, double length, uint32_t reset);
    Json::Value getDetails() const;
    uint64_t getReceivedBytes(bool isRtmp) const { return (isRtmp ? m_rtmpDown : m_wsDown).load(); }
    uint64_t getSentBytes(bool isRtmp) const { return (isRtmp ? m_rtmpUp : m_wsUp).load(); }

    // INetStreamSink
    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId) override { result.reset(); }
    void onStatus(const char* code, const char* level, const char* description, const char* details) override;
    void onPlayStatus(const char* code, const char* level) override;
    void onData(const char* name, const char* data, unsigned length) override;
    void onMessage(unsigned timestamp, unsigned type, const char* data, unsigned length) override;
    void onPublish(const char* name, const char* type) override;
    void onUnpublish() override;
    void onPlay(const char* name, double start, double length, bool reset, bool ignoreTimestamp) override;
    void onSeek(double position) override;
    void onPause(bool pause, bool clientPaused) override;
    void onReceive(unsigned type, bool flag) override;
    void onClose() override;
    void onStop() override;

private:
    void playFromMessage(const Json::Value& message);
    void publish(const Json::Value& message);
    void setBufferSize(const Json::Value& message);
    void send(const Json::Value& message);
    void answerUnknownMethod(const std::string& method);
    // A "play" or "publish" the SDK did not send: the browser hears so, when the stream has its id.
    void answerNotSent(const char* method);
    void sendMedia(uint32_t timestamp, EMessageType type, const std::shared_ptr<CRandomAccessStream>& payload);
    void handleVideoMessage(uint32_t timestamp, const uint8_t* data, uint32_t length);
    // An empty audio message marks a gap (whether premixing or not, so that a switch keeps it).
    void handleAudioMessage(uint32_t timestamp, const uint8_t* data, uint32_t length);
    // Decoded into this stream's premix buffer instead of being sent.
    void premixAudio(uint32_t timestamp, const uint8_t* data, uint32_t length, const std::string& name);
    // A decoder configuration is marked as such, so that the drop rules of the browser's
    // queues keep it.
    void sendFrame(QueuedPacket frame, bool decoderConfiguration);
    void sendJson(const Json::Value& message);
    // Adds to this stream's and the connection's bytes from the server.
    void countReceived(uint32_t count);
    // {"type":"NsSync","method":<method>,"nsId":<the stream's id>}
    Json::Value syncMessage(const char* method) const;
    void setStreamName(const std::string& name);

    std::shared_ptr<INetStream> m_stream; // set by init, then never replaced
    const std::weak_ptr<INetConnection> m_connection;
    const std::string m_streamId;
    mutable std::mutex m_nameMutex;
    std::string m_streamName;
    const uint64_t m_streamKey;
    // Play and buffer options the browser gives; kept, not acted on.
    std::optional<uint32_t> m_minFrameDuration;
    std::optional<bool> m_overrideEncoding;
    std::optional<bool> m_wantRawData;
    std::optional<uint32_t> m_audioFrameCount;
    std::optional<uint32_t> m_videoFrameCount;
    std::atomic<uint64_t> m_rtmpDown{0};
    std::atomic<uint64_t> m_rtmpUp{0};
    std::atomic<uint64_t> m_wsDown{0};
    std::atomic<uint64_t> m_wsUp{0};
    CPremixAudioPath m_premixPath; // the RTMP connection's loop thread only
    const uint32_t m_clientId;
    ICalvaneServer* const m_sender;
    IConnectionHandler* const m_owner;
    RefusalLog m_refusedRequests{m_owner->getConnectionId(), "requests on a stream without id",
                                 boost::log::trivial::warning};
    RefusalLog m_refusedMethods{m_owner->getConnectionId(), "NSFunc messages of unknown method",
                                boost::log::trivial::warning};
};

// A handler whose SDK stream exists (when the connection still does).
std::shared_ptr<CNetStreamHandler> makeNetStreamHandler(const std::string& streamId,
                                                        const std::weak_ptr<INetConnection>& connection,
                                                        uint32_t clientId, IConnectionHandler* owner,
                                                        ICalvaneServer* sender);

} // namespace NsBridge
