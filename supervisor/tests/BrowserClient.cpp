/*
 * A blocking WebSocket test client on the loopback interface. The constructor connects a TCP
 * socket, puts receive and send time-outs on it, performs the handshake, and records whether all
 * of that worked in m_open. Send, Call and ReadCloseCode return their failure value at once while
 * m_open is false. ReadCloseCode clears m_open, so the destructor sends a normal close frame only
 * to a connection still open. Call is one Send followed by one read whose text is parsed as JSON.
 */
#include "BrowserClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <json/reader.h>
#include <json/writer.h>

#include <sys/socket.h>

#include <sstream>

namespace NsTest {

namespace asio = boost::asio;
namespace beast = boost::beast;

// The stream is declared after the io_context, so it is built from it and destroyed before it.
struct BrowserClient::Connection {
    asio::io_context context;
    beast::websocket::stream<asio::ip::tcp::socket> stream{context};
};

// The time-out is split into seconds and microseconds for timeval: the default 15000 ms gives 15 s
// and 0 µs, while 1500 ms would give 1 s and 500000 µs.
BrowserClient::BrowserClient(uint16_t port, int timeoutMs) : m_connection(std::make_unique<Connection>())
{
    beast::error_code error;
    auto& socket = m_connection->stream.next_layer();
    // A failed connect returns before any time-out is set, leaving m_open false for good.
    socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), error);
    if (error) {
        return;
    }
    // Blocking calls give up after the time-out instead of waiting for ever.
    timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // The handshake names the host as address and port and asks for the root path; any error
    // leaves the client closed.
    m_connection->stream.handshake("127.0.0.1:" + std::to_string(port), "/", error);
    m_open = !error;
}

BrowserClient::~BrowserClient()
{
    if (m_open) {
        beast::error_code error;
        // Close errors are collected and ignored, so the destructor never throws.
        m_connection->stream.close(beast::websocket::close_code::normal, error);
    }
}

int BrowserClient::ReadCloseCode()
{
    if (!m_open) {
        return -1;
    }
    beast::error_code error;
    // Every message is read and discarded until some error ends the loop; the server's close frame
    // surfaces as websocket::error::closed, while a time-out or a dropped connection gives another
    // error.
    while (!error) {
        beast::flat_buffer buffer;
        m_connection->stream.read(buffer, error);
    }
    m_open = false;
    // Only the closed error has a close reason to report; any other ending yields -1.
    return error == beast::websocket::error::closed ? static_cast<int>(m_connection->stream.reason().code) : -1;
}

bool BrowserClient::Send(const Json::Value& message)
{
    if (!m_open) {
        return false;
    }
    beast::error_code error;
    // Frames are marked as text, since the payload is serialized JSON.
    m_connection->stream.text(true);
    m_connection->stream.write(asio::buffer(Json::writeString(Json::StreamWriterBuilder(), message)), error);
    return !error;
}

Json::Value BrowserClient::Call(const Json::Value& message)
{
    if (!Send(message)) {
        return Json::Value();
    }
    beast::error_code error;
    beast::flat_buffer buffer;
    // The comma operator performs the read, then tests the error it set.
    if (m_connection->stream.read(buffer, error), error) {
        return Json::Value();
    }
    Json::Value answer;
    std::istringstream text(beast::buffers_to_string(buffer.data()));
    std::string errors;
    // The parse result is not checked, so the caller gets whatever answer holds after parsing.
    Json::parseFromStream(Json::CharReaderBuilder(), text, &answer, &errors);
    return answer;
}

} // namespace NsTest
