/*
 * Tracks one current RTMP connection under a generation number. beginConnect and release bump the
 * generation, so later acceptUrl, install and connectReturned calls from an older attempt find a
 * mismatch and change nothing. A connection replaced while its connect call is still running is
 * parked in m_replacedConnecting until that call returns. A connection replaced at any other time
 * goes back to the caller through previous.
 */
#include "bridge/RtmpConnectionSlot.h"

namespace NsBridge {

uint64_t RtmpConnectionSlot::beginConnect(std::shared_ptr<INetConnection>& previous)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // previous is written only when the old connection was not mid-connect; otherwise the caller's
    // pointer is left as it was.
    if (m_connecting) {
        m_replacedConnecting.push_back(std::move(m_connection));
    } else {
        previous = std::move(m_connection);
    }
    m_connection.reset();
    m_connecting = false;
    m_sink.reset();
    m_url.clear();
    // The returned number identifies this attempt in every later call on the slot.
    return ++m_generation;
}

void RtmpConnectionSlot::acceptUrl(uint64_t generation, const std::string& url)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (generation == m_generation) {
        m_url = url;
    }
}

bool RtmpConnectionSlot::install(uint64_t generation, std::shared_ptr<INetConnection> connection,
                                 std::shared_ptr<INetConnectionSink> sink)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (generation != m_generation) {
        return false;
    }
    m_connection = std::move(connection);
    m_connecting = true;
    m_sink = std::move(sink);
    return true;
}

bool RtmpConnectionSlot::connectReturned(uint64_t generation, const std::shared_ptr<INetConnection>& connection)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The parked copy is dropped even for a stale generation, because its connect call has now
    // returned.
    std::erase(m_replacedConnecting, connection);
    if (generation != m_generation) {
        return false;
    }
    m_connecting = false;
    return true;
}

std::vector<std::shared_ptr<INetConnection>> RtmpConnectionSlot::release()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_generation;
    // The moved-from vector is cleared so that it is surely empty for later parking.
    auto connections = std::move(m_replacedConnecting);
    m_replacedConnecting.clear();
    if (m_connection) {
        connections.push_back(std::move(m_connection));
    }
    m_connection.reset();
    m_connecting = false;
    m_sink.reset();
    return connections;
}

bool RtmpConnectionSlot::isCurrent(uint64_t generation) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return generation == m_generation;
}

std::shared_ptr<INetConnection> RtmpConnectionSlot::connectionOf(uint64_t generation) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return generation == m_generation ? m_connection : nullptr;
}

std::shared_ptr<INetConnection> RtmpConnectionSlot::connection() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connection;
}

std::string RtmpConnectionSlot::url() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_url;
}

} // namespace NsBridge
