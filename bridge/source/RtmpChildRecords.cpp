/*
 * Represents a browser's RTMP stream and shared object as records. Each record creates its SDK
 * object with an empty weak sink, so the SDK's callbacks reach no handler. Every browser message
 * gets an answer through sendMethodNotFound, and close releases the object.
 */
#include "RtmpChildRecords.h"

#include "bridge/BrowserJson.h"
#include "bridge/SteadyClock.h"

namespace NsBridge {

// connection is dereferenced here, so it must not be null; only a weak reference to it is kept.
CNetStreamRecord::CNetStreamRecord(std::string streamId, const std::shared_ptr<INetConnection>& connection,
                                   uint32_t clientId, ICalvaneServer* sender)
    : m_streamId(std::move(streamId))
    , m_connection(connection)
    , m_stream(connection->createNetStream(std::weak_ptr<INetStreamSink>()))
    , m_clientId(clientId)
    , m_sender(sender)
{
}

void CNetStreamRecord::handleMessage(const Json::Value& message, uint32_t)
{
    m_sender->sendMethodNotFound(m_clientId, "NsSync", m_streamId, MemberText(message, "method"), NowNanoseconds());
}

void CNetStreamRecord::close()
{
    // Moving the stream out means a second close finds nothing and returns.
    auto stream = std::move(m_stream);
    if (!stream) {
        return;
    }
    // A live connection removes the stream itself; once the connection is gone, the stream is
    // closed directly.
    if (auto connection = m_connection.lock()) {
        connection->removeNetStream(stream);
    } else {
        stream->close();
    }
}

CSharedObjectRecord::CSharedObjectRecord(std::string name, bool persistent,
                                         const std::shared_ptr<INetConnection>& connection, uint32_t clientId,
                                         ICalvaneServer* sender)
    : m_name(std::move(name))
    , m_connection(connection)
    , m_object(connection->createSharedObject(m_name, persistent, std::weak_ptr<ISharedObjectSink>()))
    , m_clientId(clientId)
    , m_sender(sender)
{
}

void CSharedObjectRecord::handleMessage(const Json::Value& message)
{
    m_sender->sendMethodNotFound(m_clientId, "SOSync", m_name, MemberText(message, "method"), NowNanoseconds());
}

void CSharedObjectRecord::connect()
{
    if (m_object) {
        m_object->connect();
    }
}

void CSharedObjectRecord::close()
{
    auto object = std::move(m_object);
    if (!object) {
        return;
    }
    // The object is closed first; then the connection, if still alive, removes it.
    object->close();
    if (auto connection = m_connection.lock()) {
        connection->removeSharedObject(object);
    }
}

} // namespace NsBridge
