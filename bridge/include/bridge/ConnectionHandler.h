#pragma once
// The worker's object for one browser connection: it reads the browser's messages (one at a
// time, on the dispatcher thread), routes them by family, holds the browser's RTMP connection
// with its stream and shared-object handlers, and keeps the counters and flags that the load
// report, the idle check and the media path read.

#include "bridge/CoreSettings.h"
#include "bridge/ICalvaneServer.h"
#include "bridge/IChildHandlers.h"
#include "bridge/IConnectionHandler.h"
#include "bridge/PremixMixer.h"
#include "bridge/RefusalLog.h"
#include "bridge/ResponderMap.h"
#include "bridge/ResultObserver.h"
#include "bridge/RtmpConnectionSlot.h"

#include "rtmp/NetConnection.h"

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace NsBridge {

enum class EPremixCodec {
    kNellymoser,
    kOpus,
};

class CConnectionHandler : public IConnectionHandler,
                           public IResultObserverResponseHandler,
                           public std::enable_shared_from_this<CConnectionHandler> {
public:
    static constexpr int32_t kMaxEchoCount = 1000;
    // Streams and shared objects one browser may hold on its RTMP connection.
    static constexpr size_t kMaxNetStreams = 256;
    static constexpr size_t kMaxSharedObjects = 256;
    // RTMP connects of one browser that may be under way at once; a further one is refused
    // with a failed status until one of them ends.
    static constexpr size_t kMaxConnectThreads = 4;

    // `makeEncoder` makes the premix encoder (tests replace it).
    CConnectionHandler(uint32_t clientId, ICalvaneServer* sender, const std::string& host, const std::string& ip,
                       const CoreSettings* settings, CPremixMixer::EncoderFactory makeEncoder = CreateAudioEncoder);
    ~CConnectionHandler() override;

    std::string getClientHostName() const override;
    std::string getClientIp() const override { return m_clientIp; }
    void setClientHostName(const std::string& host) override;
    uint32_t getConnectionId() const override { return m_connectionId; }
    void setMediaOutlet(std::weak_ptr<IMediaOutlet> outlet) override { m_mediaOutlet = std::move(outlet); }
    std::shared_ptr<IMediaOutlet> getMediaOutlet() const override { return m_mediaOutlet.lock(); }
    bool isRtmpConnected() const override;
    std::string getRtmpUrl() const override;
    uint32_t getSharedObjectCount() const override;
    uint32_t getNetStreamCount() const override;
    int64_t getConnectionAgeMs() const override;
    int64_t getRtmpConnectionAgeMs() const override;
    uint64_t getWsUpBytes() const override { return m_wsUp.load(); }
    uint64_t getWsDownBytes() const override { return m_wsDown.load(); }
    uint64_t getRtmpUpBytes() const override { return m_rtmpUp.load(); }
    uint64_t getRtmpDownBytes() const override { return m_rtmpDown.load(); }
    bool wantsVideoFragmentation() const override { return m_videoFragmentation.load(); }
    void setVideoFragmentation(bool enabled) override { m_videoFragmentation.exchange(enabled); }
    void closeRtmpConnection() override;
    void handleTextMessage(const BrowserText& text) override;
    void handleBinaryMessage(const std::shared_ptr<CRandomAccessStream>& message) override;
    Json::Value getInfo() const override;
    void addSentBytes(bool isRtmp, uint32_t count) override;
    void addReceivedBytes(bool isRtmp, uint32_t count) override;
    bool markDisconnected() override;
    bool isDisconnected() const override { return m_browserGone.load(); }
    bool isHeartbeatEnabled() const override { return m_heartbeat.load(); }
    bool wantsPremixedAudio() const override { return m_premixedAudio.load(); }
    EPremixCodec getPremixCodec() const { return m_premixCodec; }

    // The answer to a browser's "call", on the RTMP connection's thread.
    void onResultObserverResponse(const CResultObserver& observer, ECommandResponse response, const char* data,
                                  unsigned length) override;
    uint32_t getPremixSampleRate() const override { return m_premix.getPremixSampleRate(); }
    bool addPremixAudio(const std::string& nsId, const std::string& streamName, uint32_t timestamp,
                        const DataSpan& pcm) override;
    void erasePremixBuffer(const std::string& nsId) override { m_premix.erasePremixBuffer(nsId); }

private:
    void routeTextMessage(const Json::Value& message, uint32_t textLength);
    // The "NCFunc" family and the RTMP connection's reports (NetConnectionCommands.cpp).
    class GenerationSink;
    struct ConnectThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void handleNetConnectionFunc(const Json::Value& message);
    void startConnect(const Json::Value& message);
    void runConnect(const Json::Value& message, uint64_t generation, const std::shared_ptr<INetConnection>& previous);
    void connectRtmp(const Json::Value& message, uint64_t generation);
    void handleCall(const Json::Value& message);
    void handleCreateSharedObject(const Json::Value& message, bool connect);
    void handleDestroySharedObject(const Json::Value& message);
    void handleCreateNetStream(const Json::Value& message);
    void handleDestroyNetStream(const Json::Value& message);
    void onRtmpStatus(uint64_t generation, const NetStatusInfo& info);
    void onRtmpCommand(uint64_t generation, const std::string& name, const char* data, unsigned length);
    void closeConnection(const std::shared_ptr<INetConnection>& connection);
    // The RTMP connection while it is connected, else empty.
    std::shared_ptr<INetConnection> connectedRtmp() const;
    void joinConnectThreads(bool onlyFinished);
    size_t connectThreadsUnderWay() const;
    void refuseConnect();
    void handleNetStreamFunc(const Json::Value& message, uint32_t textLength);
    void handleSharedObjectFunc(const Json::Value& message);
    void handleStreamMedia(uint8_t frameType, const std::shared_ptr<CRandomAccessStream>& message);
    // The "WSFunc" family.
    void handleWebSocketFunc(const Json::Value& message);
    void startEchoThread(const Json::Value& message);
    void answerPremixedAudio(const Json::Value& message);
    void sendJson(const Json::Value& value);
    void sendParseError(const char* description);
    // {"type":"NCSink","method":"onError",<member>:<key>,"description":<description>}
    void sendNotFound(const char* member, const std::string& key, const char* description);

    const uint32_t m_connectionId;
    const int64_t m_createdAt;
    std::atomic<int64_t> m_rtmpConnectedAt;
    RtmpConnectionSlot m_rtmp;
    // One SDK close at a time. Taken before the delivery mutex.
    std::mutex m_connectCloseMutex;
    // Held across "is this status still current" and its send, so that nothing of a connection
    // reaches the browser once a close or a new connect has taken it out of the slot.
    std::mutex m_deliveryMutex;
    ResponderMap m_responders;
    mutable std::mutex m_connectThreadsMutex;
    std::list<ConnectThread> m_connectThreads;
    std::atomic<uint64_t> m_rtmpDown{0};
    std::atomic<uint64_t> m_rtmpUp{0};
    std::atomic<uint64_t> m_wsDown{0};
    std::atomic<uint64_t> m_wsUp{0};
    std::atomic<bool> m_videoFragmentation{false};
    std::atomic<bool> m_browserGone{false}; // for good, once the browser left
    const CoreSettings* const m_settings;

    mutable std::recursive_mutex m_sharedObjectLock;
    std::map<std::string, std::shared_ptr<ISharedObjectHandler>> m_sharedObjects;
    mutable std::recursive_mutex m_streamLock;
    std::map<std::string, std::shared_ptr<INetStreamHandler>> m_streams;

    const uint32_t m_clientId;
    ICalvaneServer* const m_sender;
    mutable std::mutex m_hostMutex;
    std::string m_clientHostName;
    const std::string m_clientIp;
    std::weak_ptr<IMediaOutlet> m_mediaOutlet; // set before the handler is shared, then read only
    std::atomic<bool> m_heartbeat{false};
    std::atomic<bool> m_premixedAudio{false};
    EPremixCodec m_premixCodec = EPremixCodec::kNellymoser;

    // What an echo thread shares with its handler. The thread never touches the handler itself:
    // the last reference to a handler may go on that very thread (inside a send), and the
    // handler then lets the thread finish on its own.
    struct EchoState {
        std::atomic<bool> stop{false};
        std::atomic<bool> running{false};
    };
    std::mutex m_echoMutex; // guards the echo thread
    std::thread m_echoThread;
    const std::shared_ptr<EchoState> m_echo = std::make_shared<EchoState>();

    // Requests a browser may repeat without end, each logged once per run of refusals.
    RefusalLog m_refusedTypes{m_connectionId, "messages of unknown type", boost::log::trivial::warning};
    RefusalLog m_refusedMethods{m_connectionId, "NCFunc messages of unknown method", boost::log::trivial::debug};
    RefusalLog m_refusedConnects{m_connectionId, "connects while others were under way", boost::log::trivial::warning};
    RefusalLog m_refusedUrls{m_connectionId, "connects to URLs the filter does not let through",
                             boost::log::trivial::warning};
    RefusalLog m_refusedStreams{m_connectionId, "streams over the limit", boost::log::trivial::warning};
    RefusalLog m_refusedSharedObjects{m_connectionId, "shared objects over the limit", boost::log::trivial::warning};
    RefusalLog m_droppedResponders{m_connectionId, "calls that pushed out the oldest waiting for its result",
                                   boost::log::trivial::warning};
    RefusalLog m_refusedEchoes{m_connectionId, "echoThreaded requests during an echo", boost::log::trivial::warning};

    // Last, so its thread ends before anything it sends through goes.
    CPremixMixer m_premix;
};

} // namespace NsBridge
