#pragma once
// A browser for the end-to-end tests: a Beast WebSocket client that comes in through the
// harness's hand-over, and a raw TCP peer for what a WebSocket client cannot send.

#include "WorkerHarness.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace NsBridgeTest {

inline void SetReceiveTimeout(int descriptor, std::chrono::milliseconds timeout)
{
    timeval value{};
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof(value));
}

struct ReceivedMessage {
    bool binary = false;
    std::string bytes;
};

class BrowserClient {
public:
    // Connects through the harness and completes the WebSocket handshake.
    explicit BrowserClient(WorkerHarness& harness) : m_socket(m_context)
    {
        const boost::asio::ip::tcp::endpoint worker(boost::asio::ip::address_v4::loopback(),
                                                    harness.GetBrowserPort());
        m_socket.connect(worker);
        m_handedOver = harness.HandOverNext();
        m_webSocket.emplace(std::move(m_socket));
        m_webSocket->handshake(m_handshakeResponse, "127.0.0.1", "/");
    }

    bool WasHandedOver() const { return m_handedOver; }
    const boost::beast::websocket::response_type& HandshakeResponse() const { return m_handshakeResponse; }

    void SendText(const std::string& text)
    {
        m_webSocket->text(true);
        m_webSocket->write(boost::asio::buffer(text));
    }
    // False when the worker has closed the connection.
    bool TrySendText(const std::string& text)
    {
        boost::beast::error_code error;
        m_webSocket->text(true);
        m_webSocket->write(boost::asio::buffer(text), error);
        return !error;
    }
    void SendBinary(const std::string& bytes)
    {
        m_webSocket->binary(true);
        m_webSocket->write(boost::asio::buffer(bytes));
    }

    // The next message; empty when none comes within `timeout` or the connection ended.
    std::optional<ReceivedMessage> Read(std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        boost::beast::flat_buffer buffer;
        std::optional<boost::beast::error_code> outcome;
        m_webSocket->async_read(buffer, [&](boost::beast::error_code error, size_t) { outcome = error; });
        m_context.restart();
        m_context.run_for(timeout);
        if (!outcome) {
            // Nothing came in time: give the read up (the stream is unusable afterwards).
            boost::system::error_code ignored;
            m_webSocket->next_layer().cancel(ignored);
            m_context.restart();
            m_context.run();
            m_lastError = boost::asio::error::timed_out;
            return std::nullopt;
        }
        if (*outcome) {
            m_lastError = *outcome;
            return std::nullopt;
        }
        return ReceivedMessage{m_webSocket->got_binary(), boost::beast::buffers_to_string(buffer.data())};
    }
    std::string ReadText(std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        auto message = Read(timeout);
        return message ? message->bytes : std::string("<nothing>");
    }
    // Sends one text and returns the next text.
    std::string Ask(const std::string& text)
    {
        SendText(text);
        return ReadText();
    }
    // Leaves as a browser closing its page does: a close frame, then the worker's answer to it.
    void Close()
    {
        boost::beast::error_code ignored;
        m_webSocket->close(boost::beast::websocket::close_code::going_away, ignored);
    }
    const boost::beast::error_code& LastError() const { return m_lastError; }
    // What the worker's close frame said.
    const boost::beast::websocket::close_reason& CloseReason() const { return m_webSocket->reason(); }
    int NativeHandle() { return m_webSocket->next_layer().native_handle(); }

private:
    boost::asio::io_context m_context;
    boost::asio::ip::tcp::socket m_socket;
    std::optional<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>> m_webSocket;
    boost::beast::websocket::response_type m_handshakeResponse;
    boost::beast::error_code m_lastError;
    bool m_handedOver = false;
};

// A binary media frame as a browser sends it: type (3 audio, 4 video), time stamp, the stream's
// nsId with its length, then the FLV tag body.
inline std::string frameBytes(uint8_t type, uint32_t timestamp, const std::string& streamId,
                              const std::string& payload)
{
    std::string bytes(1, char(type));
    for (uint32_t value : {timestamp, uint32_t(streamId.size())}) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            bytes.push_back(char(value >> shift));
        }
    }
    return bytes + streamId + payload;
}

// Sends raw bytes through the hand-over and returns all the worker writes until it closes
// or `timeout` passes.
inline std::string RawExchange(WorkerHarness& harness, const std::string& request,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket socket(context);
    socket.connect({boost::asio::ip::address_v4::loopback(), harness.GetBrowserPort()});
    if (!harness.HandOverNext()) {
        return "<not handed over>";
    }
    boost::asio::write(socket, boost::asio::buffer(request));
    SetReceiveTimeout(socket.native_handle(), timeout);
    std::string answer;
    char chunk[4096];
    while (true) {
        const ssize_t count = ::recv(socket.native_handle(), chunk, sizeof(chunk), 0);
        if (count <= 0) {
            return answer;
        }
        answer.append(chunk, static_cast<size_t>(count));
    }
}

} // namespace NsBridgeTest
