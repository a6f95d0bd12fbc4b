// What a connected connection makes and tunes: its streams, its client shared objects and the
// options of the connect command and of the transport.

#include "NetConnectionImpl.h"

#include <algorithm>

// Runs `operation` on the channel with the connection's mutex held, but only while connected with
// a channel. Otherwise it logs `refusal` and returns `otherwise`, so callers get false or 0 both
// before connecting and after the connection is lost.
template <class Result, class Operation>
Result NetConnection::withConnectedChannel(const char* refusal, Result otherwise, Operation operation)
{
    ScopedMutexLock lock(m_mutex);
    if (!m_connected || !m_channel) {
        SDK_LOG(NsCommon::LogError, "%s", refusal);
        return otherwise;
    }
    return operation(*m_channel);
}

std::shared_ptr<INetStream> NetConnection::createNetStream(std::weak_ptr<INetStreamSink> sink)
{
    // This unlocked check only asserts. The check that decides is repeated under the lock below,
    // because the state may change between the two.
    if (!m_connected) {
        SDK_ASSERT_FAILED();
    }
    ScopedMutexLock lock(m_mutex);
    if (!m_connected || !m_channel) {
        SDK_LOG(NsCommon::LogError,
                "[NetConnection]: Stream creation failed since connection to the server is not yet established.");
        return nullptr;
    }
    // Without a createStream service, or when that service yields nothing, null is returned and no
    // "createStream" call goes to the server. The new stream gets its own sub-channel and the
    // equal-media-priority setting current at this moment.
    auto stream = m_services.createStream ? m_services.createStream(m_channel->createSubChannel(), std::move(sink),
                                                                    m_equalMediaPriority.load())
                                          : nullptr;
    if (!stream) {
        return nullptr;
    }
    // The stream takes its id from the answer.
    sendCall("createStream", nullptr, 0, NsCommon::queryAs<IResultObserver>(stream, IID_IResultObserver), nullptr);
    // The stream is listed only after its "createStream" call was handed to sendCall;
    // removeNetStream takes it off the list again.
    m_streams.push_back(stream);
    return stream;
}

void NetConnection::removeNetStream(std::shared_ptr<INetStream> stream)
{
    ScopedMutexLock lock(m_mutex);
    if (!stream) {
        return;
    }
    // A dropped connection has no server to tell, but the stream is let go all the same.
    if (m_connected) {
        stream->deleteStream();
    }
    // Entries are compared by shared_ptr identity. Only the first match is erased, and a stream
    // that is not listed is ignored.
    auto found = std::find(m_streams.begin(), m_streams.end(), stream);
    if (found != m_streams.end()) {
        m_streams.erase(found);
    }
}

std::shared_ptr<ISharedObject> NetConnection::createSharedObject(std::string name, bool persistent,
                                                                 std::weak_ptr<ISharedObjectSink> sink)
{
    ScopedMutexLock lock(m_mutex);
    if (!m_connected || !m_channel) {
        SDK_ASSERT_FAILED();
        SDK_LOG(NsCommon::LogError,
                "[NetConnection]: Shared object creation failed since connection to the server is not yet established");
        return nullptr;
    }
    if (!m_sharedObjectHost) {
        return nullptr;
    }
    // When the host gives no new object, an existing one with the same name and persistence is
    // reused and handed the caller's sink in place of its old one.
    auto object = m_sharedObjectHost->createSharedObject(name, persistent, sink, false);
    if (!object) {
        object = m_sharedObjectHost->findSharedObject(name, persistent);
        if (!object) {
            return nullptr;
        }
        object->setSink(sink);
    }
    // An object that does not offer the client-side interface is refused after the assert.
    auto clientSide = NsCommon::queryAs<IClientSideSharedObject>(object, IID_IClientSideSharedObject);
    if (!clientSide) {
        SDK_ASSERT_FAILED();
        return nullptr;
    }
    // Binding the object to this connection's channel is what lets it reach the server.
    clientSide->setChannel(m_channel);
    return object;
}

bool NetConnection::removeSharedObject(std::shared_ptr<ISharedObject> object)
{
    // No lock is taken here; without a shared-object host the answer is false.
    return m_sharedObjectHost && m_sharedObjectHost->removeSharedObject(std::move(object));
}

bool NetConnection::setObjectEncoding(EAmfEncodingType encoding)
{
    // Refused once connected; before that, any encoding value is stored without checks.
    if (m_connected) {
        return false;
    }
    m_objectEncoding = encoding;
    return true;
}

void NetConnection::setBufferSize(unsigned value, int type)
{
    // The lambda's result is discarded, so a refusal shows only in the log.
    withConnectedChannel<bool>(
        "[NetConnection]: Buffer Size cannot be set before establishing the connection with the server.", false,
        [&](IChannel& channel) {
            channel.setOutputBuffer(value, type);
            return true;
        });
}

unsigned NetConnection::getBufferSize(int type)
{
    // Answers 0 when not connected, which callers cannot tell apart from a buffer size of 0.
    return withConnectedChannel<unsigned>(
        "[NetConnection]: Buffer Size cannot be retrieved before establishing the connection with the server.", 0,
        [&](IChannel& channel) { return channel.getOutputBuffer(type); });
}

bool NetConnection::setSendTimeout(unsigned timeout)
{
    return withConnectedChannel<bool>(
        "[NetConnection]: Send timeout cannot be set before establishing the connection with the server.", false,
        [&](IChannel& channel) { return channel.setSendTimeout(static_cast<int>(timeout)); });
}

bool NetConnection::setKeepAliveTimeout(unsigned seconds)
{
    return withConnectedChannel<bool>(
        "[NetConnection]: KeepAlive timeout cannot be set before establishing the connection with the server.", false,
        [&](IChannel& channel) { return channel.setKeepAlive(static_cast<int>(seconds)); });
}

bool NetConnection::setNetworkInterface(const char* address, const char* port)
{
    ScopedMutexLock lock(m_mutex);
    if (m_connected) {
        SDK_LOG(NsCommon::LogError,
                "[NetConnection]: Network interface cannot be set after establishing the connection with the server.");
        return false;
    }
    // Null pointers are stored as empty strings, so passing nulls clears an earlier choice.
    m_bindAddress = address ? address : "";
    m_bindPort = port ? port : "";
    return true;
}

void NetConnection::notImplemented()
{
    SDK_ASSERT_FAILED();
    // Thrown after the assert, so a build where the assert does not stop the process still refuses
    // the call.
    throw Exception(NsCommon::kErrorNotImplemented);
}
