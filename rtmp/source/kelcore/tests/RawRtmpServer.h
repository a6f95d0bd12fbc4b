#pragma once
// A server for one client on a loopback socket that a test drives byte by byte: it answers the
// handshake with a version byte of the test's choice, writes whatever the test gives it, and
// reads the client's chunks with a reader of its own that takes a message's chunk length from
// the chunk size in force when the message started (as some servers do).

#include "PeerProcess.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <poll.h>
#include <string>
#include <vector>

namespace NsTest {

struct RawMessage {
    uint32_t chunkStreamId = 0;
    uint8_t type = 0;
    uint32_t streamId = 0;
    uint32_t timestamp = 0;
    std::string payload;
    // Other messages that were unfinished when this one completed.
    size_t unfinishedElsewhere = 0;
};

class RawRtmpServer {
public:
    using Clock = std::chrono::steady_clock;

    // `receiveBuffer` (bytes, 0 for the system's default) makes a server that does not read
    // hold up its client soon.
    explicit RawRtmpServer(int receiveBuffer = 0) : m_listener(listenOnLoopbackPort(m_port, 4))
    {
        if (receiveBuffer > 0) {
            setsockopt(m_listener, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
    }
    ~RawRtmpServer()
    {
        if (m_connection >= 0) {
            close(m_connection);
        }
        if (m_listener >= 0) {
            close(m_listener);
        }
    }
    RawRtmpServer(const RawRtmpServer&) = delete;
    RawRtmpServer& operator=(const RawRtmpServer&) = delete;

    int port() const { return m_port; }
    std::string url(const std::string& path = "live") const
    {
        return "rtmp://127.0.0.1:" + std::to_string(m_port) + "/" + path;
    }

    // Accepts the client, reads its C0 and C1, answers S0 (`version`), S1 and S2 (all zero
    // bytes, which clients accept) and reads its C2.
    bool handshake(uint8_t version = 3, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        std::string reply(1 + 2 * 1536, '\0');
        reply[0] = static_cast<char>(version);
        return accept(timeout) && take(1537, timeout) && sendAll(reply) && (version != 3 || take(1536, timeout));
    }

    // Accepts the client and nothing more.
    bool accept(std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        pollfd waiting{m_listener, POLLIN, 0};
        if (poll(&waiting, 1, static_cast<int>(timeout.count())) != 1) {
            return false;
        }
        m_connection = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        return m_connection >= 0;
    }

    bool sendAll(const std::string& bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = send(m_connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // A message in one chunk of format 0 (its payload must fit the client's incoming chunk size).
    static std::string chunk(uint32_t chunkStreamId, uint8_t type, uint32_t streamId, const std::string& payload)
    {
        std::string bytes;
        bytes.push_back(static_cast<char>(chunkStreamId));
        bytes.append(3, '\0');
        const auto length = static_cast<uint32_t>(payload.size());
        bytes.push_back(static_cast<char>(length >> 16));
        bytes.push_back(static_cast<char>(length >> 8));
        bytes.push_back(static_cast<char>(length));
        bytes.push_back(static_cast<char>(type));
        for (int shift = 0; shift < 32; shift += 8) {
            bytes.push_back(static_cast<char>(streamId >> shift));
        }
        return bytes + payload;
    }

    // The client's next complete message, or nothing when the connection ends or the time runs
    // out. SetChunkSize messages change the chunk size for messages that start after them.
    std::optional<RawMessage> readMessage(std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            std::optional<RawMessage> message;
            if (!readChunk(deadline, message)) {
                return std::nullopt;
            }
            if (message) {
                return message;
            }
        }
    }

    // Whether the client closed the connection within `timeout` (anything it still sends is read
    // and dropped).
    bool closedByClient(std::chrono::milliseconds timeout)
    {
        const auto deadline = Clock::now() + timeout;
        char buffer[4096];
        while (Clock::now() < deadline) {
            pollfd readable{m_connection, POLLIN, 0};
            if (poll(&readable, 1, 20) == 1) {
                const ssize_t n = recv(m_connection, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    return true;
                }
            }
        }
        return false;
    }

    uint32_t clientChunkSize() const { return m_chunkSize; }

    // Goes away as a server that dies does: what the client sent and nobody read makes the close
    // a reset.
    void dropConnection()
    {
        if (m_connection >= 0) {
            close(m_connection);
            m_connection = -1;
        }
    }

private:
    struct ChunkStream {
        uint32_t timestamp = 0;
        uint32_t timestampField = 0;
        uint32_t length = 0;
        uint8_t type = 0;
        uint32_t streamId = 0;
        bool extended = false;
        std::string partial;
        bool unfinished = false;
        uint32_t chunkSizeAtStart = 128;
    };

    // Reads and drops `count` bytes.
    bool take(size_t count, std::chrono::milliseconds timeout)
    {
        if (!fill(count, Clock::now() + timeout)) {
            return false;
        }
        m_position += count;
        return true;
    }

    // Makes `count` bytes available in m_input.
    bool fill(size_t count, Clock::time_point deadline)
    {
        char buffer[65536];
        while (m_input.size() - m_position < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd readable{m_connection, POLLIN, 0};
            if (left <= 0 || poll(&readable, 1, static_cast<int>(left)) != 1) {
                return false;
            }
            const ssize_t n = recv(m_connection, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return false;
            }
            m_input.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }

    uint32_t bigEndian(size_t bytes)
    {
        uint32_t value = 0;
        for (size_t i = 0; i < bytes; ++i) {
            value = (value << 8) | static_cast<uint8_t>(m_input[m_position++]);
        }
        return value;
    }

    bool readChunk(Clock::time_point deadline, std::optional<RawMessage>& complete)
    {
        if (!fill(1, deadline)) {
            return false;
        }
        const auto first = static_cast<uint8_t>(m_input[m_position++]);
        const unsigned format = first >> 6;
        uint32_t chunkStreamId = first & 0x3F;
        if (chunkStreamId < 2) {
            const size_t extra = chunkStreamId == 0 ? 1 : 2;
            if (!fill(extra, deadline)) {
                return false;
            }
            chunkStreamId = 64 + static_cast<uint8_t>(m_input[m_position++]);
            if (extra == 2) {
                chunkStreamId += 256u * static_cast<uint8_t>(m_input[m_position++]);
            }
        }
        ChunkStream& stream = m_headers[chunkStreamId];
        static constexpr size_t kHeaderSizes[] = {11, 7, 3, 0};
        if (!fill(kHeaderSizes[format], deadline)) {
            return false;
        }
        if (format <= 2) {
            stream.timestampField = bigEndian(3);
            stream.extended = stream.timestampField == 0xFFFFFF;
        }
        if (format <= 1) {
            stream.length = bigEndian(3);
            stream.type = static_cast<uint8_t>(m_input[m_position++]);
        }
        if (format == 0) {
            stream.streamId = static_cast<uint8_t>(m_input[m_position]) |
                              (static_cast<uint8_t>(m_input[m_position + 1]) << 8) |
                              (static_cast<uint8_t>(m_input[m_position + 2]) << 16) |
                              (static_cast<uint32_t>(static_cast<uint8_t>(m_input[m_position + 3])) << 24);
            m_position += 4;
        }
        uint32_t timestampField = stream.timestampField;
        if (stream.extended) {
            if (!fill(4, deadline)) {
                return false;
            }
            timestampField = bigEndian(4);
        }
        if (!stream.unfinished) {
            stream.timestamp = format == 0 ? timestampField : stream.timestamp + timestampField;
            stream.chunkSizeAtStart = m_chunkSize;
            stream.partial.clear();
            stream.unfinished = true;
        }
        const size_t count = std::min<size_t>(stream.length - stream.partial.size(), stream.chunkSizeAtStart);
        if (!fill(count, deadline)) {
            return false;
        }
        stream.partial.append(m_input, m_position, count);
        m_position += count;
        compact();
        if (stream.partial.size() < stream.length) {
            return true;
        }
        stream.unfinished = false;
        RawMessage message{chunkStreamId, stream.type, stream.streamId, stream.timestamp, stream.partial, 0};
        for (const auto& [id, other] : m_headers) {
            message.unfinishedElsewhere += other.unfinished ? 1 : 0;
        }
        if (message.type == 1 && message.payload.size() >= 4) {
            m_chunkSize = (static_cast<uint32_t>(static_cast<uint8_t>(message.payload[0])) << 24 |
                           static_cast<uint32_t>(static_cast<uint8_t>(message.payload[1])) << 16 |
                           static_cast<uint32_t>(static_cast<uint8_t>(message.payload[2])) << 8 |
                           static_cast<uint8_t>(message.payload[3])) &
                          0x7FFFFFFF;
        }
        complete = std::move(message);
        return true;
    }

    void compact()
    {
        if (m_position > 65536) {
            m_input.erase(0, m_position);
            m_position = 0;
        }
    }

    int m_port = 0;
    int m_listener = -1;
    int m_connection = -1;
    std::string m_input;
    size_t m_position = 0;
    std::map<uint32_t, ChunkStream> m_headers;
    uint32_t m_chunkSize = 128;
};

} // namespace NsTest
