#pragma once
// A browser-side WebSocket client (Beast) for the supervisor's WebSocket port: it completes
// the handshake with whichever worker received the connection and exchanges JSON texts.

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>

namespace NsTest {

class BrowserClient {
public:
    // Connects and completes the WebSocket handshake; IsOpen tells whether it did.
    BrowserClient(uint16_t port, int timeoutMs = 15000);
    ~BrowserClient();
    BrowserClient(const BrowserClient&) = delete;
    BrowserClient& operator=(const BrowserClient&) = delete;

    bool IsOpen() const { return m_open; }
    // Sends one text; false on failure.
    bool Send(const Json::Value& message);
    // Sends one text and returns the next text as JSON (null on failure).
    Json::Value Call(const Json::Value& message);
    // Reads until the connection ends: the code of the server's close frame, or -1 when it
    // ended without one.
    int ReadCloseCode();

private:
    struct Connection;
    std::unique_ptr<Connection> m_connection;
    bool m_open = false;
};

} // namespace NsTest
