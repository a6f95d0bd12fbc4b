// Our RTMPT client against a scripted server: refusals, odd replies and a server that never
// answers the close request.

#include "CapturingLogger.h"
#include "ClientHttpSession.h"
#include "ScriptedServer.h"

#include <gtest/gtest.h>

using namespace NsTest;
using NsKelTunneling::ClientHttpSession;

namespace {

// The session id that the scripted server hands out on every open request.
const std::string kId = "scripted-session";

// The client session over a real connection, with a test layer standing for the RTMP stack.
struct TunnelClient {
    // Wires a client session to a real connection and to a test layer that stands for RTMP: the
    // session writes into the layer and pumps bytes from it, and it observes the layer's DataReady
    // events so that bytes sent by the test wake it.
    std::shared_ptr<ClientHttpSession> session = std::make_shared<ClientHttpSession>();
    std::shared_ptr<INetworkIO> connection = createNetworkIO(ProtocolRtmpt, NetworkIOStream);
    std::shared_ptr<TestLayer> rtmp = std::make_shared<TestLayer>();
    std::shared_ptr<RecordingObserver> events = std::make_shared<RecordingObserver>();

    explicit TunnelClient(int port)
    {
        session->SetNetworkIO(connection);
        subscribeEvent(session, events, "HTTP_SESSION", AllEvents);
        subscribeEvent(rtmp, session, "", DataReady);
        session->SetBytesSink(std::static_pointer_cast<IBytesSink>(rtmp));
        session->SetBytesPump(std::static_pointer_cast<IBytesPump>(rtmp));
        // The remote host is set before Connect, so it is known by the time the connection comes
        // up.
        session->SetRemoteHost("127.0.0.1", port);
        connection->Connect("127.0.0.1", port, "", "");
    }
    // Disconnecting in the destructor keeps each case from leaving an open connection behind.
    ~TunnelClient() { connection->Disconnect(true); }

    size_t count(EEventId id) { return countEvents(*events, id); }
};

// Opens the session, then answers every other request with `answer`.
ScriptedServer::Script openThen(std::string answer)
{
    return [answer](const std::string& line) {
        return line.rfind("POST /open/", 0) == 0 ? httpReply(kId + "\n") : answer;
    };
}

} // namespace

TEST(RtmptClientFailures, RefusedOpenFailsTheConnection)
{
    ScopedLogger logger(NsCommon::LogError);
    // Three refusals of the open request: a 404, a 200 with an empty body, and a 500 with an HTML
    // page.
    for (const std::string& openReply : {httpReply("", "404 Not Found"), httpReply(""),
                                         httpReply("<html>error page</html>", "500 Internal Server Error")}) {
        ScriptedServer server([&](const std::string&) { return openReply; });
        TunnelClient client(server.port());
        EXPECT_TRUE(eventually([&] { return client.count(ConnectFailed) == 1; }, 5s)) << openReply;
        EXPECT_EQ(client.count(Connected), 0u);
        EXPECT_EQ(client.rtmp->received(), "");
        // Only the open request was ever sent: a refused open gets no retry and no further
        // requests.
        EXPECT_EQ(server.requestLines(), std::vector<std::string>{"POST /open/1 HTTP/1.1"});
    }
}

TEST(RtmptClientFailures, RepliesSplitIntoSingleBytesAreReassembled)
{
    // The second argument has the server deliver its replies a byte at a time, so the client must
    // put every reply together again before it reads it.
    ScriptedServer server(openThen(httpReply("\x01" "hello")), true);
    TunnelClient client(server.port());
    ASSERT_TRUE(eventually([&] { return client.count(Connected) == 1; }, 5s));
    EXPECT_EQ(client.session->GetSessionId(), kId);
    client.rtmp->send("C0C1");
    EXPECT_EQ(client.rtmp->waitForBytes(5, 5s), "hello");
    // The first request after the open is a send numbered 0.
    EXPECT_EQ(server.requestLines()[1], "POST /send/" + kId + "/0 HTTP/1.1");
}

TEST(RtmptClientFailures, HighIntervalByteIsReadUnsignedAndHoldsThePollingBack)
{
    ScriptedServer server(openThen(httpReply("\x90")));
    TunnelClient client(server.port());
    ASSERT_TRUE(eventually([&] { return client.count(Connected) == 1; }, 5s));
    client.rtmp->send("C0C1");
    ASSERT_TRUE(eventually([&] { return client.session->interval() == 2304u; }, 5s));
    // For the first 1.5 s after the 2304 ms interval is set, no idle poll may go out, but one has
    // to follow within the next 3 s.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(server.countRequests("POST /idle/"), 0u);
    EXPECT_TRUE(eventually([&] { return server.countRequests("POST /idle/") >= 1; }, 3s));
}

TEST(RtmptClientFailures, CloseThatIsNeverAnsweredEndsAfterABoundedWait)
{
    ScopedLogger logger(NsCommon::LogError);
    ScriptedServer server([](const std::string& line) {
        if (line.rfind("POST /open/", 0) == 0) {
            return httpReply(kId + "\n");
        }
        // The close request gets no reply at all, and every other request gets a single byte with
        // no data.
        return line.rfind("POST /close/", 0) == 0 ? std::string() : httpReply("\x01");
    });
    TunnelClient client(server.port());
    ASSERT_TRUE(eventually([&] { return client.count(Connected) == 1; }, 5s));
    client.rtmp->send("C0C1");
    // The wait for an idle poll makes sure polling is running before the close, so the later check
    // that it stopped means something.
    ASSERT_TRUE(eventually([&] { return server.countRequests("POST /idle/") >= 1; }, 5s));
    const auto started = std::chrono::steady_clock::now();
    client.session->Close();
    const auto waited = std::chrono::steady_clock::now() - started;
    // Close has to wait about kCloseWaitMs for the missing reply and then give up, with 100 ms of
    // slack below that bound and 2 s above it.
    EXPECT_GE(waited, std::chrono::milliseconds(ClientHttpSession::kCloseWaitMs - 100));
    EXPECT_LT(waited, std::chrono::milliseconds(ClientHttpSession::kCloseWaitMs + 2000));
    // Exactly one close request is sent, even though it is never answered.
    EXPECT_EQ(server.countRequests("POST /close/"), 1u);
    // Polling has stopped with the close.
    const size_t idles = server.countRequests("POST /idle/");
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(server.countRequests("POST /idle/"), idles);
}
