#pragma once
// One RTMP message stream of a connection.
//
// Locking: m_mutex (recursive) guards the sub-channel and serialises the sending operations.
// The stream id, the last timestamp and the receive flags are atomics, read by the reading
// thread without the lock. Sinks are never called with the lock held.

#include "RefusalEpisode.h"

#include "rtmp/CommandInterpreter.h"
#include "rtmp/NetStream.h"
#include "rtmp/UserArguments.h"

#include <atomic>
#include <memory>
#include <string>

class NetStream final : public INetStream,
                        public IResultObserver,
                        public IMessageHandler,
                        public std::enable_shared_from_this<NetStream> {
public:
    NetStream(std::shared_ptr<ISubChannel> subChannel, std::weak_ptr<INetStreamSink> sink, bool equalMediaPriority);
    // Runs once the stream is owned by a shared_ptr: makes the interpreter and installs it.
    void init();

    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override;

    // INetStream
    void deleteStream() override;
    bool close() override;
    bool publish(const char* name, const char* type) override;
    bool unpublish() override;
    bool play(const char* name, double start, double length, bool reset, bool ignoreTimestamp) override;
    bool seek(double position) override;
    bool pause(bool pause) override;
    void receiveMedia(EMessageType type, bool flag) override;
    bool send(const char* method, char* payload, unsigned length, double timestamp) override;
    bool sendMessage(double timestamp, EMessageType type, char* data, int length) override;
    unsigned getPendingMessageCount() override;
    void sendUserControlEvent(EUserControlEventType event) override;
    bool send(const char* method, char* arguments, int length) override;
    unsigned getStreamId() override { return m_streamId.load(); }
    bool isConnectionClosed() override;
    // From the moment a play is sent (briefly also while one is refused) until the stream's close,
    // delete or publish.
    bool isPlaying() const { return m_playing.load(); }

    // IResultObserver: the answer to "createStream".
    void onResult(ECommandResponse response, const char* data, unsigned length) override;
    // IMessageHandler: what arrives on the stream.
    void onCommand(std::shared_ptr<IInterface> command) override;
    void onData(unsigned timestamp, unsigned type, const char* data, unsigned length) override;

private:
    using TArguments = NsKelCalvane::NsAmf::TUserArguments;

    // True while the stream has its id and has not given it up. Lock held.
    bool isPresent() const;
    // The sub-channel of a stream that has its id; throws Exception(19) otherwise. Lock held.
    std::shared_ptr<ISubChannel> presentSubChannel();
    // A command sheet of `kind` (type 20) on this stream.
    std::shared_ptr<IPropertySheet> commandSheet(ECommandMessageType kind, const std::string& name = "") const;
    // Builds the message `sheet` describes and queues it on `subChannel`; false when it was
    // dropped (kMaxUnsentBytes wait unsent on the connection, or the process-wide bound on all
    // connections: one log line per run of drops).
    bool sendSheet(ISubChannel& subChannel, const std::shared_ptr<IPropertySheet>& sheet, EMessagePriority priority);
    // A stream command with these argument values, at control priority. Lock held.
    [[nodiscard]] bool sendCommand(ECommandMessageType kind, const std::shared_ptr<TArguments>& arguments,
                     const std::string& name = "");
    // Runs `operation` under the lock; an Exception is logged with `operation`'s name and
    // answers false.
    template <class Operation>
    bool guarded(const char* operationName, Operation operation);

    void onCreateStreamAnswer(const std::shared_ptr<IByteBuffer>& reply);
    void onCreateStreamError(const std::shared_ptr<IByteBuffer>& reply);
    // Tells the sink that the stream got no id: code "Failed", level "error", `reason` as details.
    void reportCreateFailure(const std::string& reason);
    void onDataMessage(const std::shared_ptr<IByteBuffer>& body);
    // Reads the status object at the start of `buffer` and reports it; false when unreadable.
    bool reportStatus(const std::shared_ptr<IByteBuffer>& buffer, bool playStatus);
    // Hands `name` with a copy of `arguments` (may be empty) to the sink's onData.
    void forwardData(const std::string& name, const std::shared_ptr<IByteBuffer>& arguments);

    // Server side: the peer's stream commands. False for a name that is not one of them.
    bool onServerCommand(const std::string& name, const std::shared_ptr<IByteBuffer>& arguments);
    void onPublishCommand(const std::shared_ptr<INetStreamSink>& sink, const TArguments& arguments);
    void onPlayCommand(const std::shared_ptr<INetStreamSink>& sink, const TArguments& arguments);
    void answerNamelessPlay();

    const std::weak_ptr<INetStreamSink> m_sink;
    std::shared_ptr<ISubChannel> m_subChannel;
    std::shared_ptr<Interpreter> m_interpreter;
    std::atomic<uint32_t> m_streamId{0};
    std::atomic<int32_t> m_lastTimestamp{0};
    std::shared_ptr<IMutex> m_mutex;
    std::atomic<bool> m_receiveAudio{true};
    std::atomic<bool> m_receiveVideo{true};
    std::atomic<bool> m_receiveData{true};
    std::atomic<bool> m_playing{false};
    // Deleted once its connection was closed (the connection let its streams go): what its owner
    // still sends is dropped as on a closed connection, quietly.
    std::atomic<bool> m_deletedAfterClose{false};
    bool m_clientPaused = false; // reading thread only
    const bool m_equalMediaPriority;
    NsCommon::RefusalEpisode m_backlogged; // messages dropped in a row for a server that does not read
};
