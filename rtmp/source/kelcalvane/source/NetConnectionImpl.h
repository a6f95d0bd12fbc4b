#pragma once
// The SDK's RTMP client connection.
//
// Locking: m_mutex (recursive) guards the channel, the URL, the connect arguments, the bind
// settings and the streams. It is never held while a channel is closed (closing joins the
// transport's threads, which may be waiting for it) nor while a sink is called. The
// interpreter's lock is taken after it, never before it: answers are delivered without it.

#include "RefusalEpisode.h"

#include "rtmp/CommandInterpreter.h"
#include "rtmp/EventSource.h"
#include "rtmp/NetConnection.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// What a connection makes of its neighbours; createNetConnection passes the SDK's own.
struct NetConnectionServices {
    std::function<std::shared_ptr<IChannel>()> createChannel;
    std::function<std::shared_ptr<INetStream>(std::shared_ptr<ISubChannel>, std::weak_ptr<INetStreamSink>, bool)>
        createStream;
    std::function<std::shared_ptr<ISharedObjectHost>(std::string)> createSharedObjectHost;
};

class NetConnection final : public INetConnection,
                            public IEventObserver,
                            public IMessageHandler,
                            public IResultObserver,
                            public EventSourceImpl,
                            public std::enable_shared_from_this<NetConnection> {
public:
    NetConnection(std::weak_ptr<INetConnectionSink> sink, EAmfEncodingType encoding, NetConnectionServices services);
    ~NetConnection() override;
    // Runs once the object is owned by a shared_ptr.
    void init();

    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override;

    // INetConnection
    bool call(const char* name, const char* data, unsigned length, IOnResultHandler* handler) override;
    bool call(std::string name, const char* data, unsigned length, std::shared_ptr<IResultObserver> observer) override;
    void close(bool discardMsgs) override;
    bool connect(const char* url, const char* data, unsigned length) override;
    void notImplemented() override;
    bool addHeader(const char* name, const char* value) override;
    std::string getUrl() override;
    bool getUrl(char* buffer, unsigned* length) override;
    void setAudioCodecs(int codecs) override { m_audioCodecs = codecs; }
    void setVideoCodecs(int codecs) override { m_videoCodecs = codecs; }
    void setSwfUrl(std::string swfUrl) override;
    bool isConnected() override { return m_connected.load(); }
    std::shared_ptr<INetStream> createNetStream(std::weak_ptr<INetStreamSink> sink) override;
    void removeNetStream(std::shared_ptr<INetStream> stream) override;
    std::shared_ptr<ISharedObject> createSharedObject(std::string name, bool persistent,
                                                      std::weak_ptr<ISharedObjectSink> sink) override;
    bool removeSharedObject(std::shared_ptr<ISharedObject> object) override;
    bool setObjectEncoding(EAmfEncodingType encoding) override;
    void setBufferSize(unsigned value, int type) override;
    unsigned getBufferSize(int type) override;
    void setEqualMediaPriority() override { m_equalMediaPriority = true; }
    bool setSendTimeout(unsigned timeout) override;
    bool setKeepAliveTimeout(unsigned seconds) override;
    bool setNetworkInterface(const char* address, const char* port) override;

    // IEventObserver: the channel's events, under "CONNECTING_CHANNEL#" and the attempt's number.
    void OnEvent(EEventId id, std::string name, std::shared_ptr<IPropertySheet> properties) override;
    // IMessageHandler: commands and data of message stream 0.
    void onCommand(std::shared_ptr<IInterface> command) override;
    void onData(unsigned timestamp, unsigned type, const char* data, unsigned length) override;
    // IResultObserver: the answer to the connect command.
    void onResult(ECommandResponse response, const char* data, unsigned length) override;

    // How long the server may take to answer the connect command once the handshake is done
    // (30 s unless changed before connect).
    void setConnectReplyTimeout(unsigned milliseconds) { m_connectReplyTimeoutMs = milliseconds; }

private:
    enum class CallOutcome { kSent, kNotSent, kBacklogged, kClosed };
    CallOutcome sendCall(const std::string& name, const char* data, unsigned length,
                         const std::shared_ptr<IResultObserver>& observer, std::shared_ptr<IResultObserver> keepAlive);
    // Counts a call refused because the server does not read what the connection sends.
    void refuseBackloggedCall(const std::string& name);
    // Ends a run of such refusals with its count.
    void endBackloggedCalls();
    // Handlers of the events of the channel of `attempt` (its events' name): each acts only while
    // that channel is the connection's, so a connection's end is reported once, and a late event
    // of a channel given up touches nothing of a newer connect.
    void sendConnectCommand(const std::string& attempt);
    void onConnectFailed(const std::string& attempt, const std::shared_ptr<IPropertySheet>& properties);
    // The connect command of `attempt` got no answer in time: the connect fails.
    void connectReplyExpired(const std::shared_ptr<IChannel>& attempt);
    // A lost transport of `attempt`, or the server's "close" command (empty: the current channel).
    void onClosedByPeer(const std::string& attempt);
    void onStatusCommand(const CommandFormat& command);
    void onServerCall(const CommandFormat& command);
    void onSharedObjectMessage(const std::shared_ptr<ContainerCommand>& container);
    // Takes the channel away (under the lock) and closes it (without the lock); the channel
    // that was there, or empty. With `attempt`, only the channel of that attempt: when another
    // one is there, or none, nothing happens.
    std::shared_ptr<IChannel> detachChannel(bool discardMsgs, const std::string& attempt = {});
    std::shared_ptr<IChannel> currentChannel();
    void notifyStatus(const NetStatusInfo& info);
    // Runs `operation` on the channel while connected; otherwise logs `refusal` and gives `otherwise`.
    template <class Result, class Operation>
    Result withConnectedChannel(const char* refusal, Result otherwise, Operation operation);

    NetConnectionServices m_services;
    std::shared_ptr<Interpreter> m_interpreter;
    std::weak_ptr<INetConnectionSink> m_sink;
    std::shared_ptr<IChannel> m_channel;
    std::string m_channelEvents;     // under m_mutex: the name the current channel's events come under
    uint64_t m_connectAttempts = 0; // under m_mutex
    std::string m_url;
    std::atomic<int> m_audioCodecs{261631};
    std::atomic<int> m_videoCodecs{255};
    std::shared_ptr<IByteBuffer> m_connectArguments;
    std::atomic<bool> m_connected{false};
    bool m_connectBegun = false; // under m_mutex: a connect has begun once (past its refusals)
    // Under m_mutex: closed before any connect began. Its owner has given it up, perhaps while a
    // connect of its was about to begin on another thread: connect refuses from then on.
    bool m_closedBeforeUse = false;
    std::atomic<bool> m_connectAnswered{false};
    std::atomic<unsigned> m_connectReplyTimeoutMs{30000};
    std::shared_ptr<IMutex> m_mutex;
    std::mutex m_commandFieldsMutex; // guards m_swfUrl and m_headers, set without m_mutex
    std::string m_swfUrl;
    std::shared_ptr<NsKelCommon::NsAmf::TAmfObject> m_headers;
    std::string m_bindAddress;
    std::string m_bindPort;
    std::shared_ptr<ISharedObjectHost> m_sharedObjectHost;
    std::vector<std::shared_ptr<INetStream>> m_streams;
    std::atomic<bool> m_equalMediaPriority{false};
    std::atomic<bool> m_streamZeroDropLogged{false}; // media of stream 0 without one playing stream
    NsCommon::RefusalEpisode m_backloggedCalls;
    // Answers to the server's calls dropped in a row; shared with the answer handles, which may
    // outlive the connection.
    std::shared_ptr<NsCommon::RefusalEpisode> m_droppedReplies = std::make_shared<NsCommon::RefusalEpisode>();
};

// A connection made with `services` (tests pass their own neighbours).
std::shared_ptr<INetConnection> makeNetConnection(std::weak_ptr<INetConnectionSink> sink, EAmfEncodingType encoding,
                                                  NetConnectionServices services);
