// A stream's life and what it sends: stream commands, data, media, calls and user-control events.

#include "NetStreamImpl.h"

#include "CallReply.h"

#include "rtmp/Amf.h"
#include "rtmp/Exception.h"
#include "rtmp/Logger.h"

#include <cmath>
#include <cstdlib>

namespace {

// These error codes are kept as local constants so that the throws and the check in guarded
// compare against the same value.
constexpr int kStreamNotPresent = NsCommon::kErrorStreamNotPresent;
constexpr int kEmptyStreamName = NsCommon::kErrorEmptyStreamName;
constexpr int kUnsupportedMessageType = NsCommon::kErrorUnsupportedMessageType;

// A timestamp in milliseconds that fits the wire's 32 bits: finite, not negative, below 2^32.
bool validTimestamp(double milliseconds)
{
    // For example, 1000.7 passes and later becomes 1000 through the unsigned cast, while NaN, -1
    // and 4294967296.0 all fail.
    return std::isfinite(milliseconds) && milliseconds >= 0 && milliseconds < 4294967296.0;
}

std::shared_ptr<NsKelCalvane::NsAmf::TUserArguments> argumentList(
    std::initializer_list<std::shared_ptr<IPropertyValue>> values)
{
    return std::make_shared<NsKelCalvane::NsAmf::TUserArguments>(values);
}

// A malloc block freed when the scope ends, unless it was handed on.
class OwnedBlock {
public:
    // Takes ownership of a malloc block; null is allowed, since free(nullptr) does nothing.
    explicit OwnedBlock(char* block) : m_block(block) {}
    ~OwnedBlock() { std::free(m_block); }
    OwnedBlock(const OwnedBlock&) = delete;
    OwnedBlock& operator=(const OwnedBlock&) = delete;

    char* get() const { return m_block; }
    // After release the destructor frees nothing, and whoever received the pointer owns it.
    char* release()
    {
        char* block = m_block;
        m_block = nullptr;
        return block;
    }

private:
    char* m_block;
};

} // namespace

std::shared_ptr<INetStream> createNetStream(std::shared_ptr<ISubChannel> subChannel, std::weak_ptr<INetStreamSink> sink,
                                            bool equalMediaPriority)
{
    // Construction and init are split because init calls shared_from_this, which works only once a
    // shared_ptr owns the object.
    auto stream = std::make_shared<NetStream>(std::move(subChannel), std::move(sink), equalMediaPriority);
    stream->init();
    return stream;
}

NetStream::NetStream(std::shared_ptr<ISubChannel> subChannel, std::weak_ptr<INetStreamSink> sink,
                     bool equalMediaPriority)
    : m_sink(std::move(sink)),
      m_subChannel(std::move(subChannel)),
      m_mutex(Synchronizer::NewMutex()),
      m_equalMediaPriority(equalMediaPriority)
{
}

void NetStream::init()
{
    // The interpreter holds only a weak pointer back to the stream, so it does not keep the stream
    // alive.
    m_interpreter =
        Interpreter::create(std::weak_ptr<IMessageHandler>(std::static_pointer_cast<IMessageHandler>(shared_from_this())));
    // Without a sub-channel no message sink is installed, and nothing arriving is routed to this
    // stream.
    if (m_subChannel) {
        m_subChannel->setMessageSink(m_interpreter);
    }
}

void NetStream::queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id)
{
    ScopedMutexLock lock(m_mutex);
    // Answered under the lock, for the three interface ids this class offers.
    NsCommon::answerQuery<NsCommon::Offer<INetStream, IID_INetStream>,
                          NsCommon::Offer<IResultObserver, IID_IResultObserver>,
                          NsCommon::Offer<IMessageHandler, IID_IMessageHandler>>(result, id, this);
}

// ---- Frame of the sending operations ----------------------------------------------------------

bool NetStream::isPresent() const
{
    // A stream counts as absent while its sub-channel's id is still 0, and once deleteStream has
    // moved the sub-channel away.
    return m_subChannel && m_subChannel->getStreamId() != 0;
}

std::shared_ptr<ISubChannel> NetStream::presentSubChannel()
{
    if (!isPresent()) {
        // Inside guarded this exception becomes a false result; it is logged quietly when the
        // stream was deleted after its connection closed.
        throw Exception(kStreamNotPresent);
    }
    return m_subChannel;
}

std::shared_ptr<IPropertySheet> NetStream::commandSheet(ECommandMessageType kind, const std::string& name) const
{
    auto sheet = createPropertySheet();
    setPropertyValue<char>(sheet, PropMessageType, static_cast<char>(Amf0Command));
    setPropertyValue<int>(sheet, PropCommandType, kind);
    setPropertyValue<unsigned>(sheet, PropMessageStreamId, m_streamId.load());
    // A name is written when one is given, and always for calls and receiveMedia commands, so
    // those carry a name field even when it is empty.
    if (!name.empty() || kind == kCommandCall || kind == kCommandReceiveMedia) {
        setPropertyValue<std::string>(sheet, PropCommandName, name);
    }
    return sheet;
}

bool NetStream::sendSheet(ISubChannel& subChannel, const std::shared_ptr<IPropertySheet>& sheet,
                          EMessagePriority priority)
{
    // A message that cannot be built gives false without any log line.
    auto message = m_interpreter->CreateCommandMessage(subChannel.getProtocolId(), sheet);
    if (!message) {
        return false;
    }
    if (!subChannel.send(message, priority)) {
        if (subChannel.isClosed()) {
            // The connection ended or is closing: nothing was dropped for a server that does not
            // read, and the connection's end is reported where it happened.
            SDK_LOG(NsCommon::LogDetail, "[NetStream]: Stream %u sends nothing more: its connection is closed",
                    m_streamId.load());
        } else if (m_backlogged.refuse()) {
            SDK_LOG(NsCommon::LogError,
                    "[NetStream]: Stream %u drops what it sends: %llu bytes wait unsent for a server that does not "
                    "read, or %llu for all servers of the process; drops are counted",
                    m_streamId.load(), static_cast<unsigned long long>(kMaxUnsentBytes),
                    static_cast<unsigned long long>(getMaxUnsentBytesPerProcess()));
        }
        return false;
    }
    // Once a send succeeds again, the number of messages dropped in the run that just ended is
    // logged once.
    if (const uint64_t dropped = m_backlogged.end(); dropped > 0) {
        SDK_LOG(NsCommon::LogError, "[NetStream]: Stream %u dropped %llu messages while the server did not read",
                m_streamId.load(), static_cast<unsigned long long>(dropped));
    }
    return true;
}

bool NetStream::sendCommand(ECommandMessageType kind, const std::shared_ptr<TArguments>& arguments,
                            const std::string& name)
{
    auto subChannel = presentSubChannel();
    auto sheet = commandSheet(kind, name);
    if (arguments) {
        // Without arguments the sheet carries no argument field at all.
        setPropertyValue<std::shared_ptr<IByteBuffer>>(sheet, PropUserArguments,
                                                       NsKelCalvane::NsAmf::getSerializedUserArguments(arguments));
    }
    return sendSheet(*subChannel, sheet, PriorityControl);
}

template <class Operation>
bool NetStream::guarded(const char* operationName, Operation operation)
{
    try {
        // The lock is taken inside the try block, so it is released before the catch logs.
        // Exceptions of other types are not caught and reach the caller.
        ScopedMutexLock lock(m_mutex);
        return operation();
    } catch (const Exception& e) {
        if (e.getCode() == kStreamNotPresent && m_deletedAfterClose.load()) {
            SDK_LOG(NsCommon::LogDetail, "[NetStream]: %s() dropped: the stream went with its closed connection",
                    operationName);
            return false;
        }
        SDK_LOG(NsCommon::LogError, "[NetStream]: Exception encountered in %s() %d", operationName, e.getCode());
        return false;
    }
}

bool NetStream::isConnectionClosed()
{
    ScopedMutexLock lock(m_mutex);
    return !m_subChannel || m_subChannel->isClosed();
}

// ---- Stream commands ---------------------------------------------------------------------------

bool NetStream::close()
{
    return guarded("close", [&] {
        // Playing is cleared even when there is nothing to close.
        m_playing = false;
        if (!isPresent()) {
            // Not yet created, or given up with its connection: nothing to close, and no error.
            return false;
        }
        return sendCommand(kCommandCloseStream, nullptr);
    });
}

void NetStream::deleteStream()
{
    ScopedMutexLock lock(m_mutex);
    if (!isPresent()) {
        return;
    }
    // Moving the sub-channel out makes isPresent false from here on, so every later sending
    // operation throws kStreamNotPresent and guarded drops it.
    auto subChannel = std::move(m_subChannel);
    m_playing = false;
    // Recorded before any sending, so later drops are logged quietly when the connection was
    // already closed.
    m_deletedAfterClose = subChannel->isClosed();
    try {
        // The stream's queued media goes first; the two commands are queued after that, so
        // nothing drops them before they are written, and only then does the stream stop
        // receiving.
        subChannel->discardPending();
        // The sheet still carries m_streamId, which deletion does not clear.
        sendSheet(*subChannel, commandSheet(kCommandCloseStream), PriorityControl);
        // The stream id travels as the argument: servers such as nginx's RTMP module read it and
        // drop the whole connection when it is missing.
        auto deletion = commandSheet(kCommandCall, "deleteStream");
        setPropertyValue<std::shared_ptr<IByteBuffer>>(
            deletion, PropUserArguments,
            NsKelCalvane::NsAmf::getSerializedUserArguments(
                argumentList({makePropertyValue<double>(static_cast<double>(m_streamId.load()))})));
        sendSheet(*subChannel, deletion, PriorityControl);
        // The stream is unregistered on both paths, so the sub-channel stops serving it even when
        // a send throws.
        subChannel->unregisterStream();
    } catch (const Exception& e) {
        SDK_LOG(NsCommon::LogError, "[NetStream]: Exception encountered in deleteStream() %d", e.getCode());
        subChannel->unregisterStream();
    }
}

bool NetStream::publish(const char* name, const char* type)
{
    return guarded("publish", [&] {
        // Checked before the name, so an absent stream reports kStreamNotPresent rather than an
        // empty-name error.
        presentSubChannel();
        if (!name || !*name) {
            throw Exception(kEmptyStreamName);
        }
        m_playing = false;
        // A null type is sent as an empty string.
        return sendCommand(kCommandPublish, argumentList({makePropertyValue<std::string>(name),
                                                          makePropertyValue<std::string>(type ? type : "")}));
    });
}

bool NetStream::unpublish()
{
    return guarded("unpublish", [&] {
        // Unpublishing is a publish command with the single argument false; no name is needed.
        return sendCommand(kCommandPublish, argumentList({makePropertyValue<bool>(false)}));
    });
}

bool NetStream::play(const char* name, double start, double length, bool reset, bool ignoreTimestamp)
{
    return guarded("play", [&] {
        presentSubChannel();
        if (!name || !*name) {
            throw Exception(kEmptyStreamName);
        }
        // The flags add up as bits: reset alone gives 1, ignoreTimestamp alone gives 2, and both
        // give 3.
        const double flags = (reset ? 1 : 0) + (ignoreTimestamp ? 2 : 0);
        // Playing before the command leaves: a server may answer with media on message stream 0
        // before this thread gets back here, and that goes only to a stream that plays.
        const bool wasPlaying = m_playing.exchange(true);
        bool sent = false;
        try {
            // Start and length are multiplied by 1000, so 2.5 is sent as 2500.
            sent = sendCommand(kCommandPlay, argumentList({makePropertyValue<std::string>(name),
                                                           makePropertyValue<double>(start * 1000),
                                                           makePropertyValue<double>(length * 1000),
                                                           makePropertyValue<double>(flags)}));
        } catch (...) {
            // When sending throws, the previous playing state is restored before the exception
            // reaches guarded.
            m_playing = wasPlaying;
            throw;
        }
        // A play that was dropped clears playing again.
        m_playing = sent;
        return sent;
    });
}

bool NetStream::seek(double position)
{
    return guarded("seek", [&] {
        presentSubChannel();
        if (!std::isfinite(position)) {
            SDK_LOG(NsCommon::LogError, "[NetStream]: Invalid seek position %f", position);
            return false;
        }
        if (!sendCommand(kCommandSeek, argumentList({makePropertyValue<double>(position)}))) {
            return false;
        }
        // The position is remembered only after the seek command was queued; pause sends it as its
        // second argument.
        m_lastTimestamp = NsCommon::NsNumeric::doubleToInt32(position);
        return true;
    });
}

bool NetStream::pause(bool pause)
{
    return guarded("pause", [&] {
        // The timestamp sent is the last one stored, by seek or elsewhere in the class; it is 0 at
        // the start.
        return sendCommand(kCommandPause, argumentList({makePropertyValue<bool>(pause),
                                                        makePropertyValue<double>(m_lastTimestamp.load())}));
    });
}

void NetStream::receiveMedia(EMessageType type, bool flag)
{
    ScopedMutexLock lock(m_mutex);
    // This runs outside guarded, so an absent stream's exception reaches the caller;
    // getPendingMessageCount and sendUserControlEvent behave the same way.
    presentSubChannel();
    switch (type) {
    // Data only changes the local filter and returns; audio and video also tell the server, with
    // "receiveAudio" or "receiveVideo" as the command name.
    case Amf0Data: m_receiveData = flag; return;
    case Audio: m_receiveAudio = flag; break;
    case Video: m_receiveVideo = flag; break;
    default: SDK_ASSERT_FAILED(); return;
    }
    // The flag filters what reaches the sink whether or not the server hears of it; a refused
    // command is logged where it was refused.
    (void)sendCommand(kCommandReceiveMedia, argumentList({makePropertyValue<bool>(flag)}),
                      type == Audio ? "receiveAudio" : "receiveVideo");
}

// ---- Data, media and calls ---------------------------------------------------------------------

bool NetStream::send(const char* method, char* payload, unsigned length, double timestamp)
{
    // Ownership is taken before anything else, so every return path, including refusals and
    // exceptions, frees the payload.
    OwnedBlock block(payload);
    return guarded("send", [&] {
        auto subChannel = presentSubChannel();
        if (!method) {
            SDK_ASSERT_FAILED();
            SDK_LOG(NsCommon::LogError, "[NetStream]: No method name specified in send()");
            return false;
        }
        if (!validTimestamp(timestamp)) {
            SDK_ASSERT_FAILED();
            SDK_LOG(NsCommon::LogError, "[NetStream]: Invalid message timestamp in send() %f", timestamp);
            return false;
        }
        const std::string name(method);
        // A null target only measures the encoded name. The body is then sized for the name plus
        // the payload, the name is written at offset 0, and the payload goes right after it.
        const unsigned nameBytes = NsKelCalvane::NsAmf::amfSerialize(name, nullptr, true);
        // A null payload with a nonzero length copies nothing.
        const unsigned copied = block.get() ? length : 0;
        auto body = IByteBuffer::Create(nameBytes + copied, nullptr);
        NsKelCalvane::NsAmf::amfSerialize(name, body, true);
        if (copied > 0) {
            // The bytes are copied, so the block itself is still freed by OwnedBlock when the
            // scope ends.
            body->view(nameBytes, kWholeBuffer)->write(block.get(), copied);
        }
        auto sheet = createPropertySheet();
        setPropertyValue<char>(sheet, PropMessageType, static_cast<char>(Amf0Data));
        setPropertyValue<unsigned>(sheet, PropMessageStreamId, m_streamId.load());
        setPropertyValue<unsigned>(sheet, PropTimestamp, static_cast<unsigned>(timestamp));
        setPropertyValue<std::shared_ptr<IByteBuffer>>(sheet, PropPayload, body);
        // sendSheet's result is not passed on: true here means only that the message was built and
        // offered.
        sendSheet(*subChannel, sheet, PriorityData);
        return true;
    });
}

bool NetStream::sendMessage(double timestamp, EMessageType type, char* data, int length)
{
    OwnedBlock block(data);
    return guarded("sendMessage", [&] {
        auto subChannel = presentSubChannel();
        if (!validTimestamp(timestamp)) {
            SDK_ASSERT_FAILED();
            SDK_LOG(NsCommon::LogError, "[NetStream]: Invalid message timestamp in sendMessage() %f", timestamp);
            return false;
        }
        if (length < 0) {
            SDK_LOG(NsCommon::LogError, "[NetStream]: Invalid message length in sendMessage() %d", length);
            return false;
        }
        EMessagePriority priority = PriorityData;
        switch (type) {
        // With equal media priority, audio and video go at data priority like everything else.
        case Audio: priority = m_equalMediaPriority ? PriorityData : PriorityAudio; break;
        case Video: priority = m_equalMediaPriority ? PriorityData : PriorityVideo; break;
        case Amf0Data: break;
        // Guarded logs the exception and answers false; the block has not been released yet, so it
        // is still freed.
        default: SDK_ASSERT_FAILED(); throw Exception(kUnsupportedMessageType);
        }
        // The block is handed over only after every check has passed; the length was checked for a
        // negative value above, so the cast keeps its value. When adoptBlock yields nothing, an
        // empty payload is sent instead.
        auto payload = NsKelCalvane::adoptBlock(block.release(), static_cast<unsigned>(length));
        if (!payload) {
            payload = IByteBuffer::Create(0, nullptr);
        }
        auto sheet = createPropertySheet();
        setPropertyValue<char>(sheet, PropMessageType, static_cast<char>(type));
        setPropertyValue<unsigned>(sheet, PropMessageStreamId, m_streamId.load());
        setPropertyValue<unsigned>(sheet, PropTimestamp, static_cast<unsigned>(timestamp));
        setPropertyValue<std::shared_ptr<IByteBuffer>>(sheet, PropPayload, payload);
        return sendSheet(*subChannel, sheet, priority);
    });
}

bool NetStream::send(const char* method, char* arguments, int length)
{
    OwnedBlock block(arguments);
    return guarded("send", [&] {
        auto subChannel = presentSubChannel();
        // A null method becomes an empty name, which is still written because calls always carry a
        // name.
        auto sheet = commandSheet(kCommandCall, method ? method : "");
        // A block with a length of 0 or less is not attached and is freed by OwnedBlock.
        if (block.get() && length > 0) {
            setPropertyValue<std::shared_ptr<IByteBuffer>>(
                sheet, PropUserArguments, NsKelCalvane::adoptBlock(block.release(), static_cast<unsigned>(length)));
        }
        // As in the other send, true is answered even when sendSheet drops the message.
        sendSheet(*subChannel, sheet, PriorityData);
        return true;
    });
}

unsigned NetStream::getPendingMessageCount()
{
    ScopedMutexLock lock(m_mutex);
    return presentSubChannel()->getPendingCount();
}

void NetStream::sendUserControlEvent(EUserControlEventType event)
{
    ScopedMutexLock lock(m_mutex);
    auto subChannel = presentSubChannel();
    switch (event) {
    case StreamBegin:
    case StreamEnd:
    case StreamIsRecorded:
    case StreamIsLive: break;
    // Any other event type is ignored without a log line.
    default: return;
    }
    auto sheet = createPropertySheet();
    setPropertyValue<EUserControlEventType>(sheet, PropUserControlEvent, event);
    // This goes straight through the sub-channel rather than sendSheet, so it is not counted in
    // the drop runs.
    subChannel->sendUserControlEvent(sheet);
}
