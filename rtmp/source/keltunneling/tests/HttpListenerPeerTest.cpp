// The RTMPT listener with raw loopback HTTP clients: what it answers itself, what it refuses,
// and how sessions and connections end.

#include "CapturingLogger.h"
#include "NetworkTesting.h"
#include "PeerProcess.h"
#include "connectionlistener/posix/HttpConnectionListener.h"

#include "rtmp/Exception.h"
#include "rtmp/Platform.h"

#include <gtest/gtest.h>

using namespace NsTest;

namespace {

// Builds one RTMPT POST. The default body is a single zero byte, so post("/open/1") ends with
// "Content-Length: 1\r\n\r\n" followed by one NUL.
std::string post(const std::string& path, const std::string& body = std::string(1, '\0'))
{
    return "POST " + path + " HTTP/1.1\r\nContent-Type: application/x-fcs\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A listener whose announced sessions are kept (as a channel would) and answered by nobody.
struct ListenerUnderTest {
    // Members are initialised in declaration order, so the port is already reserved when the body
    // passes it to Listen; limits left out fall back to SessionLimits().
    explicit ListenerUnderTest(SessionLimits limits = SessionLimits())
        : listener(std::make_shared<HttpConnectionListener>(ListenerStandard, limits))
    {
        // The recorder keeps every event's property sheet, and so it keeps every announced session
        // alone with it; tests read sessions back from the recorded NewConnection calls.
        subscribeEvent(listener, events, "", AllEvents);
        listener->Listen(static_cast<unsigned>(port));
    }
    // True once exactly one Listening event has been recorded.
    bool ready() { return eventually([&] { return countEvents(*events, Listening) == 1; }); }

    ReservedLoopbackPort reserved;
    int port = reserved.port();
    std::shared_ptr<HttpConnectionListener> listener;
    std::shared_ptr<RecordingObserver> events = std::make_shared<RecordingObserver>();
};

// Reads one reply with its body from `fd`.
std::string readReply(int fd, std::string& buffered)
{
    // The deadline is checked only after a parse attempt fails, so a reply that is already
    // buffered is still returned after five seconds have passed.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        const auto headerEnd = buffered.find("\r\n\r\n");
        if (headerEnd != std::string::npos) {
            // Content-Length counts only when it lies before this reply's blank line; otherwise
            // the body is empty. The offset 16 is the length of "Content-Length: ", and stoul
            // stops at the CR, so "Content-Length: 17\r\n" gives 17.
            const auto lengthAt = buffered.find("Content-Length: ");
            const size_t length = lengthAt < headerEnd ? std::stoul(buffered.substr(lengthAt + 16)) : 0;
            // A whole reply is the header, four bytes for the blank line, and the body. With the
            // header ending at 40 and a length of 17, it needs 61 buffered bytes.
            if (buffered.size() >= headerEnd + 4 + length) {
                std::string reply = buffered.substr(0, headerEnd + 4 + length);
                // Whatever follows the reply stays in buffered, so pipelined replies on one
                // connection come back one per call.
                buffered.erase(0, reply.size());
                return reply;
            }
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // An empty string on timeout lets the caller's expectation fail instead of the test
            // hanging.
            return std::string();
        }
        // Waits up to 100 ms for at least one more byte, then tries the parse again.
        buffered += readAtLeast(fd, 1, 100ms);
    }
}

// Expects a complete reply whose body is the id followed by one trailing byte. For
// "0123456789abcdef\n" it returns the 16-character id.
std::string sessionIdOf(const std::string& openReply)
{
    const auto body = openReply.substr(openReply.find("\r\n\r\n") + 4);
    return body.substr(0, body.size() - 1);
}

} // namespace

TEST(RtmptListener, OpensSessionsAnswersIdentAndRefusesUnknownIds)
{
    ListenerUnderTest server;
    ASSERT_TRUE(server.ready());
    const auto listening = server.events->calls()[0].properties;
    EXPECT_EQ(getPropertyValue<EProtocolId>(listening, PropAcceptedProtocol), ProtocolRtmpt);

    UniqueFd client = connectToLoopback(server.port);
    // Sending all four requests in one write makes the listener split them itself and answer them
    // in order.
    const std::string pipelined =
        post("/fcs/ident2") + post("/open/1") + post("/idle/unknown/0") + post("/fcs/ident");
    ASSERT_EQ(send(client.get(), pipelined.data(), pipelined.size(), 0), static_cast<ssize_t>(pipelined.size()));
    std::string buffered;
    const std::string ident2 = readReply(client.get(), buffered);
    EXPECT_EQ(ident2.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ident2;
    EXPECT_NE(ident2.find("Content-Type: text/plain\r\n"), std::string::npos);
    // The ident2 body is exactly the host name, with nothing after it.
    EXPECT_EQ(ident2.substr(ident2.find("\r\n\r\n") + 4), Platform::GetHostName());

    const std::string open = readReply(client.get(), buffered);
    const std::string id = sessionIdOf(open);
    // Length 17 is the 16-character id plus the trailing newline.
    EXPECT_EQ(id.size(), 16u) << open;
    EXPECT_NE(open.find("Content-Length: 17\r\n"), std::string::npos);
    // Only the open announces a session; ident, ident2 and the refused idle announce none.
    ASSERT_EQ(countEvents(*server.events, NewConnection), 1u);
    const auto announced = getPropertyValue<std::shared_ptr<IHttpSession>>(server.events->calls().back().properties,
                                                                           PropHttpSession);
    ASSERT_TRUE(announced);
    EXPECT_EQ(announced->GetSessionId(), id);

    // The unknown id gets this exact 404 with an empty body, and the ident after it is still
    // answered, so the connection stays open.
    EXPECT_EQ(readReply(client.get(), buffered), "HTTP/1.1 404 Not Found\r\nServer: KELServer/1.0\r\n"
                                                 "Content-Type: application/x-fcs\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(readReply(client.get(), buffered).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);

    // The session is served by any connection; its close makes the id unknown.
    UniqueFd second = connectToLoopback(server.port);
    // A second connection serves the id, so sessions are not tied to the connection that opened
    // them.
    const std::string closing = post("/idle/" + id + "/0") + post("/close/" + id + "/1");
    send(second.get(), closing.data(), closing.size(), 0);
    std::string secondBuffered;
    EXPECT_EQ(readReply(second.get(), secondBuffered).substr(0, 15), "HTTP/1.1 200 OK");
    const std::string closeReply = readReply(second.get(), secondBuffered);
    // The close reply's body ends with a zero byte.
    EXPECT_EQ(closeReply.substr(closeReply.size() - 1), std::string(1, '\0'));
    const std::string late = post("/idle/" + id + "/2");
    send(second.get(), late.data(), late.size(), 0);
    EXPECT_EQ(readReply(second.get(), secondBuffered).rfind("HTTP/1.1 404", 0), 0u);
    EXPECT_EQ(server.listener->sessionManager()->FindSession(id), nullptr);
    // Still one NewConnection: the second TCP connection announced no session of its own.
    EXPECT_EQ(countEvents(*server.events, NewConnection), 1u);
}

TEST(RtmptListener, UnknownRequestsAreAnsweredNotFoundWithoutAssertions)
{
    // The capturing logger collects records so the loop at the end can check that none was an
    // assertion.
    NsTest::ScopedLogger logger(NsCommon::LogAssert);
    ListenerUnderTest server;
    ASSERT_TRUE(server.ready());
    UniqueFd client = connectToLoopback(server.port);
    const std::string pipelined = post("/xx/open/1") + post("/fcs/other") + post("/fcs/ident");
    ASSERT_EQ(send(client.get(), pipelined.data(), pipelined.size(), 0), static_cast<ssize_t>(pipelined.size()));
    std::string buffered;
    EXPECT_EQ(readReply(client.get(), buffered).rfind("HTTP/1.1 404", 0), 0u);
    EXPECT_EQ(readReply(client.get(), buffered).rfind("HTTP/1.1 404", 0), 0u);
    // The ident after two refused requests still gets 200, so a 404 does not close the connection.
    EXPECT_EQ(readReply(client.get(), buffered).rfind("HTTP/1.1 200 OK", 0), 0u);
    for (const auto& record : logger->records()) {
        EXPECT_NE(record.level, NsCommon::LogAssert) << record.file << ":" << record.line;
    }
}

TEST(RtmptListener, ConnectionsBeyondTheCapAreClosed)
{
    NsTest::ScopedLogger logger(NsCommon::LogError);
    ListenerUnderTest server;
    // The cap is set before any client connects, so it holds for all three connections.
    server.listener->setMaxLiveConnections(2);
    ASSERT_TRUE(server.ready());
    UniqueFd first = connectToLoopback(server.port);
    UniqueFd second = connectToLoopback(server.port);
    ASSERT_GE(first.get(), 0);
    ASSERT_GE(second.get(), 0);
    // No open was sent, so the count here follows the accepted TCP connections.
    ASSERT_TRUE(eventually([&] { return server.listener->liveSessionCount() == 2; })); // both accepted and served
    UniqueFd third = connectToLoopback(server.port);
    char byte = 0;
    // recv returning 0 is an orderly close from the listener.
    EXPECT_EQ(recv(third.get(), &byte, 1, 0), 0); // closed at once
    // The served ones still work.
    const std::string ident = post("/fcs/ident");
    ASSERT_EQ(send(first.get(), ident.data(), ident.size(), 0), static_cast<ssize_t>(ident.size()));
    std::string buffered;
    EXPECT_EQ(readReply(first.get(), buffered).rfind("HTTP/1.1 200 OK", 0), 0u);
}

TEST(RtmptListener, RefusedInputAndClosedConnectionsReleaseTheirSessions)
{
    ScopedLogger logger(NsCommon::LogError);
    ListenerUnderTest server;
    ASSERT_TRUE(server.ready());
    UniqueFd refused = connectToLoopback(server.port);
    UniqueFd closing = connectToLoopback(server.port);
    ASSERT_TRUE(eventually([&] { return server.listener->liveSessionCount() == 2; }));

    const std::string bad = "GET /index.html HTTP/1.1\r\n\r\n";
    send(refused.get(), bad.data(), bad.size(), 0);
    // The listener closes the refused connection.
    EXPECT_EQ(readAtLeast(refused.get(), 1, 3s), "");
    // Dropping the client socket must also release that connection's session, which brings the
    // count to zero.
    closing.reset();
    EXPECT_TRUE(eventually([&] { return server.listener->liveSessionCount() == 0; }, 3s));
}

TEST(RtmptListener, IdleSessionsExpireAndOpenSessionsAreCapped)
{
    ScopedLogger logger(NsCommon::LogError);
    // With these limits the second open is refused with 503, and an unused session ends by itself
    // within the three-second wait.
    ListenerUnderTest server(SessionLimits{1, 300});
    ASSERT_TRUE(server.ready());
    UniqueFd client = connectToLoopback(server.port);
    const std::string opens = post("/open/1") + post("/open/1");
    send(client.get(), opens.data(), opens.size(), 0);
    std::string buffered;
    const std::string id = sessionIdOf(readReply(client.get(), buffered));
    EXPECT_EQ(readReply(client.get(), buffered).rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u);

    // The session is taken from the manager and watched for Disconnected, which marks its expiry.
    auto session = server.listener->sessionManager()->FindSession(id);
    ASSERT_TRUE(session);
    auto sessionEvents = std::make_shared<RecordingObserver>();
    subscribeEvent(session, sessionEvents, "", AllEvents);
    EXPECT_TRUE(eventually([&] { return countEvents(*sessionEvents, Disconnected) == 1; }, 3s));
    EXPECT_EQ(server.listener->sessionManager()->FindSession(id), nullptr);
    // Both posts in opens are the same length, so half of it is exactly one open. It succeeds now
    // that the expired session has freed the slot.
    send(client.get(), opens.data(), opens.size() / 2, 0);
    EXPECT_EQ(readReply(client.get(), buffered).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST(RtmptListener, RefusesPortsAboveTheRange)
{
    auto listener = createListener(ProtocolRtmpt, ListenerStandard);
    int code = -1;
    try {
        // 70000 is above the largest TCP port, 65535, so Listen throws; code stays -1 if nothing
        // is thrown.
        listener->Listen(70000);
    } catch (Exception& e) {
        code = e.getCode();
    }
    EXPECT_EQ(code, 7);
}
