// Command traffic of a connection on message stream 0: calls to the server, and what the server
// sends: calls, "onStatus", "close", shared-object messages and data.

#include "NetConnectionImpl.h"
#include "NetStreamImpl.h"

#include "OnResultHandlerImpl.h"
#include "ServerCallAnswers.h"

#include "rtmp/MessageHelpers.h"
#include "rtmp/RtmpMessage.h"

#include "rtmp/Amf.h"
#include "rtmp/LogText.h"
#include "rtmp/UserArguments.h"

#include <cstdlib>

namespace {

// The "_error" answer of a call that the connection refused: no command object, then the
// information object.
std::shared_ptr<IByteBuffer> refusedCallAnswer(const char* description)
{
    // The information object has the same code, level and description members that a server's
    // refusal carries.
    auto information = std::make_shared<NsKelCalvane::NsAmf::TAmfObject>(NsKelCalvane::NsAmf::TAmfObject{
        {"code", makePropertyValue<std::string>("NetConnection.Call.Failed")},
        {"level", makePropertyValue<std::string>("error")},
        {"description", makePropertyValue<std::string>(description)}});
    auto values = std::make_shared<NsKelCalvane::NsAmf::TUserArguments>();
    // The null slot stands where the command object would be.
    values->push_back(nullptr);
    values->push_back(makePropertyValue<NsKelCalvane::NsAmf::TAmfObjectPtr>(information));
    return NsKelCalvane::NsAmf::getSerializedUserArguments(values);
}

} // namespace

// Returns true only when the call was sent.
bool NetConnection::call(const char* name, const char* data, unsigned length, IOnResultHandler* handler)
{
    try {
        std::shared_ptr<IResultObserver> wrapper;
        if (handler) {
            wrapper = std::make_shared<OnResultHandlerImpl>(handler);
        }
        // The interpreter keeps the wrapper until its answer arrives or the connection closes.
        return sendCall(name ? name : "", data, length, wrapper, wrapper) == CallOutcome::kSent;
    } catch (const Exception& e) {
        SDK_LOG(NsCommon::LogError, "[NetConnection]: Exception %d encountered in call()", e.getCode());
        return false;
    }
}

// The caller owns `observer`, so no keep-alive is passed. Backlogged or closed calls are answered
// with an error at once. A kNotSent outcome only returns false, without calling the observer.
bool NetConnection::call(std::string name, const char* data, unsigned length, std::shared_ptr<IResultObserver> observer)
{
    const CallOutcome outcome = sendCall(name, data, length, observer, nullptr);
    if ((outcome == CallOutcome::kBacklogged || outcome == CallOutcome::kClosed) && observer) {
        // Answered here and now, without the connection's lock, as the server would refuse it.
        auto answer = refusedCallAnswer(outcome == CallOutcome::kClosed ? "The connection to the server is closed"
                                                                        : "Too much data waits unsent for the server");
        // The size is read before detach() hands the block to the observer.
        const unsigned size = answer->getSize();
        observer->onResult(kCommandResponseError, answer->detach(), size);
    }
    return outcome == CallOutcome::kSent;
}

void NetConnection::refuseBackloggedCall(const std::string& name)
{
    // Logs only when refuse() returns true. The other refusals of the run are counted, and
    // endBackloggedCalls reports the count.
    if (m_backloggedCalls.refuse()) {
        SDK_LOG(NsCommon::LogError,
                "[NetConnection]: Call '%s' refused: %llu bytes wait unsent for a server that does not read, "
                "or %llu for all servers of the process; further refusals are counted",
                NsCommon::logText(name).c_str(), static_cast<unsigned long long>(kMaxUnsentBytes),
                static_cast<unsigned long long>(getMaxUnsentBytesPerProcess()));
    }
}

void NetConnection::endBackloggedCalls()
{
    // Ends the current run and logs only when it refused at least one call.
    if (const uint64_t refused = m_backloggedCalls.end(); refused > 0) {
        SDK_LOG(NsCommon::LogError, "[NetConnection]: %llu calls were refused while the server did not read",
                static_cast<unsigned long long>(refused));
    }
}

// Holds m_mutex throughout, including during send. The outcome is kNotSent for no channel or an
// unbuildable message, kClosed when sending fails on a closed channel, kBacklogged when sending
// fails otherwise, and kSent on success.
NetConnection::CallOutcome NetConnection::sendCall(const std::string& name, const char* data, unsigned length,
                                                   const std::shared_ptr<IResultObserver>& observer,
                                                   std::shared_ptr<IResultObserver> keepAlive)
{
    ScopedMutexLock lock(m_mutex);
    if (!m_channel) {
        SDK_LOG(NsCommon::LogError, "[NetConnection]: Call '%s' refused: there is no connection to the server",
                NsCommon::logText(name).c_str());
        return CallOutcome::kNotSent;
    }
    auto description = createPropertySheet();
    setPropertyValue<char>(description, PropMessageType, static_cast<char>(Amf0Command));
    setPropertyValue<int>(description, PropCommandType, kCommandCall);
    setPropertyValue<std::string>(description, PropCommandName, name);
    // Calls always go on message stream 0.
    setPropertyValue<unsigned>(description, PropMessageStreamId, 0u);
    if (observer) {
        // Only calls with an observer ask for a result, and only those are given a transaction id.
        setPropertyValue<bool>(description, PropExpectsResult, true);
    }
    if (data && length > 0) {
        auto arguments = IByteBuffer::Create(length, nullptr);
        arguments->write(data, length);
        setPropertyValue<std::shared_ptr<IByteBuffer>>(description, PropUserArguments, arguments);
    }
    auto message = m_interpreter->CreateCommandMessage(m_channel->getProtocolId(), description);
    if (!message) {
        return CallOutcome::kNotSent;
    }
    unsigned transactionId = 0;
    if (observer) {
        // Registered before send so the observer is in place before the message leaves.
        transactionId = m_interpreter->registerResultObserver(message, observer, std::move(keepAlive));
    }
    if (!m_channel->send(message, PriorityControl)) {
        if (observer) {
            // A call that was not sent must not leave its observer waiting for an answer.
            m_interpreter->forgetResultObserver(transactionId);
        }
        if (m_channel->isClosed()) {
            // Dropped or closed a moment ago: its end is being reported.
            SDK_LOG(NsCommon::LogDetail, "[NetConnection]: Call '%s' not sent: the connection is closed",
                    NsCommon::logText(name).c_str());
            return CallOutcome::kClosed;
        }
        refuseBackloggedCall(name);
        return CallOutcome::kBacklogged;
    }
    // A successful send ends a run of refusals and logs its count.
    endBackloggedCalls();
    return CallOutcome::kSent;
}

void NetConnection::onCommand(std::shared_ptr<IInterface> command)
{
    if (auto format = NsCommon::queryAs<CommandFormat>(command, IID_CommandFormat)) {
        if (format->m_name == "close") {
            // The empty attempt ends whichever channel is current.
            onClosedByPeer({});
        } else if (format->m_name == "onStatus") {
            onStatusCommand(*format);
        } else {
            onServerCall(*format);
        }
        return;
    }
    if (auto container = NsCommon::queryAs<ContainerCommand>(command, IID_ContainerCommand)) {
        onSharedObjectMessage(container);
    }
}

// A call can be answered only when the server gave it a nonzero transaction id and a channel is
// still attached. Otherwise the sink gets no answer handle.
void NetConnection::onServerCall(const CommandFormat& command)
{
    auto sink = m_sink.lock();
    if (!sink) {
        return;
    }
    const unsigned length = command.m_arguments ? command.m_arguments->getSize() : 0;
    // The sink takes the block.
    const char* data = length > 0 ? command.m_arguments->detach() : nullptr;
    auto channel = currentChannel();
    const bool answerable = command.m_transactionId != 0 && channel;
    if (command.m_transactionId != 0 && !channel) {
        SDK_LOG(NsCommon::LogError,
                "[NetConnection]: Call '%s' from the server cannot be answered: the connection "
                "is closed",
                NsCommon::logText(command.m_name).c_str());
    }
    switch (getApiVersion()) {
    case kApiVersion1: {
        std::shared_ptr<IResultObserver> answer;
        if (answerable) {
            // Answer handles share m_droppedReplies, so the replies they drop are counted even if
            // the connection is gone.
            answer = std::make_shared<CustomCmdResultObserver>(m_interpreter, channel, m_droppedReplies,
                                                               command.m_transactionId);
        }
        sink->onCommand(command.m_name, data, length, answer);
        break;
    }
    case kApiVersion0: {
        std::unique_ptr<RetValue> answer;
        if (answerable) {
            answer = std::make_unique<RetValue>(m_interpreter, channel, m_droppedReplies,
                                                static_cast<uint32_t>(command.m_transactionId));
        }
        // The RetValue is destroyed when this case ends, so the sink may use the pointer only
        // during the call.
        sink->onCommand(command.m_name.c_str(), data, length, answer.get());
        break;
    }
    // Under an unknown API version no sink takes the block, so it is freed here.
    default: std::free(const_cast<char*>(data)); break;
    }
}

void NetConnection::onSharedObjectMessage(const std::shared_ptr<ContainerCommand>& container)
{
    if (!m_sharedObjectHost) {
        return;
    }
    auto object = m_sharedObjectHost->findSharedObject(container->m_name, (container->m_flags & 2) != 0);
    if (!object) {
        return;
    }
    auto clientSide = NsCommon::queryAs<IClientSideSharedObject>(object, IID_IClientSideSharedObject);
    if (!clientSide) {
        // An object that is not a client-side shared object is a broken invariant; its events are
        // not delivered.
        SDK_ASSERT_FAILED();
        return;
    }
    clientSide->onServerEvents(container);
}

void NetConnection::onData(unsigned timestamp, unsigned type, const char* data, unsigned length)
{
    // Some servers send a played stream's media and data on message stream 0: they belong to the
    // stream that plays, when it is the only one.
    std::shared_ptr<NetStream> playing;
    // The count is taken under the lock, and the stream is called after it is released. For
    // example, two playing streams make the count 2 and the data is dropped.
    size_t playingCount = 0;
    {
        ScopedMutexLock lock(m_mutex);
        for (const auto& stream : m_streams) {
            auto candidate = std::dynamic_pointer_cast<NetStream>(stream);
            if (candidate && candidate->isPlaying()) {
                playing = candidate;
                ++playingCount;
            }
        }
    }
    if (playingCount == 1) {
        // A delivery ends the current run of drops, so the next drop is logged again.
        m_streamZeroDropLogged = false;
        // The stream takes the block.
        playing->onData(timestamp, type, data, length);
        return;
    }
    // exchange() returns the previous value, so only the first drop of a run is logged.
    if (!m_streamZeroDropLogged.exchange(true)) {
        SDK_LOG(NsCommon::LogError,
                "[NetConnection]: Dropping media and data of message stream 0: %zu streams play, not one", playingCount);
    }
    // No stream took the block, so it is freed here.
    std::free(const_cast<char*>(data));
}
