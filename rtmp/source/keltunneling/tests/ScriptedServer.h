/*
 * Runs a loopback server on its own thread that serves only the first connection it accepts. It
 * gathers bytes into a pending buffer, cuts off each complete request by its header end and
 * Content-Length, and records the request line under a mutex. It then sends back whatever the
 * script returns for that line. The constructor opens the listener and starts the thread last,
 * because members initialize in declaration order and m_thread is declared last. The destructor
 * sets the stop flag and joins. Tests read the recorded lines through requestLines or
 * countRequests while the thread still serves.
 */
#pragma once
// A scripted RTMPT server for the client's failure cases: it accepts one loopback connection,
// reads whole requests and answers each as the script says, optionally one byte at a time.

#include "NetworkTesting.h"

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace NsTest {

class ScriptedServer {
public:
    // The reply to a request line; empty: no reply.
    using Script = std::function<std::string(const std::string& requestLine)>;

    // m_port is declared before m_listener, so it already holds its initializer when passed to
    // listenOnLoopback. m_thread comes last, so serve never sees an unset script, flag or mutex.
    ScriptedServer(Script script, bool byteByByte = false)
        : m_listener(listenOnLoopback(m_port)), m_script(std::move(script)), m_byteByByte(byteByByte),
          m_thread([this] { serve(); })
    {
    }
    // serve notices m_stop within one 100 ms accept wait or one 50 ms poll, so the join returns
    // soon after; a peer that closes ends serve earlier.
    ~ScriptedServer()
    {
        m_stop = true;
        m_thread.join();
    }

    int port() const { return m_port; }
    // Returns a copy taken under the lock, so callers can iterate it while serve keeps appending.
    std::vector<std::string> requestLines()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    // Counts recorded lines that start with prefix, since rfind(prefix, 0) only matches at
    // position 0. For example, "POST /idle/SESSION/4 HTTP/1.1" counts for the prefix "POST /idle".
    size_t countRequests(const std::string& prefix)
    {
        size_t count = 0;
        for (const auto& line : requestLines()) {
            count += line.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return count;
    }

private:
    // Accepts one connection, retrying every 100 ms so a stop is seen; no later connection is
    // accepted. Reads then use 50 ms polls, where a timeout only re-checks m_stop, and a recv of 0
    // or an error ends the thread.
    void serve()
    {
        UniqueFd connection;
        while (!m_stop && !connection) {
            connection = acceptWithin(m_listener.get(), 100ms);
        }
        // Keeps bytes across reads, because one request may arrive split over several recv calls.
        std::string pending;
        while (!m_stop && connection) {
            pollfd ready{connection.get(), POLLIN, 0};
            if (poll(&ready, 1, 50) != 1) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = recv(connection.get(), buffer, sizeof buffer, 0);
            if (n <= 0) {
                return;
            }
            pending.append(buffer, static_cast<size_t>(n));
            answerComplete(connection.get(), pending);
        }
    }

    // Answers every complete request at the front of pending and leaves a partial one for the next
    // read.
    void answerComplete(int fd, std::string& pending)
    {
        for (;;) {
            const auto headerEnd = pending.find("\r\n\r\n");
            if (headerEnd == std::string::npos) {
                return;
            }
            // Content-Length is searched anywhere in pending but used only if it lies before this
            // header end; otherwise the body length is 0.
            const auto lengthAt = pending.find("Content-Length: ");
            // 16 is the length of "Content-Length: ", and stoul stops at the CR after the digits.
            // With the header end at offset h and a length of 1, the request is complete once
            // pending holds h + 5 bytes.
            const size_t length = lengthAt < headerEnd ? std::stoul(pending.substr(lengthAt + 16)) : 0;
            if (pending.size() < headerEnd + 4 + length) {
                return;
            }
            const std::string line = pending.substr(0, pending.find("\r\n"));
            pending.erase(0, headerEnd + 4 + length);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // The line is recorded before the script runs, so requests that get no reply still
                // show in requestLines.
                m_lines.push_back(line);
            }
            // An empty reply makes the send loop below run zero times.
            const std::string reply = m_script(line);
            // In byte mode the step is 1, with a 1 ms pause after each byte, so the client sees
            // the reply over many reads. Otherwise a single send covers the whole reply.
            // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
            for (size_t at = 0; at < reply.size(); at += m_byteByByte ? 1 : reply.size()) {
                send(fd, reply.data() + at, m_byteByByte ? 1 : reply.size(), MSG_NOSIGNAL);
                if (m_byteByByte) {
                    std::this_thread::sleep_for(1ms);
                }
            }
        }
    }

    int m_port = 0;
    UniqueFd m_listener;
    Script m_script;
    bool m_byteByByte;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::thread m_thread;
};

// The Content-Length always matches the body. For example, body "ok" gives "HTTP/1.1 200
// OK\r\nContent-Length: 2\r\n\r\nok".
inline std::string httpReply(const std::string& body, const std::string& status = "200 OK")
{
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

} // namespace NsTest
