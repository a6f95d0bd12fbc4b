// The client end of an RTMPT session, driven directly: the requests it builds and what it
// makes of the replies.

#include "CapturingLogger.h"
#include "ClientHttpSession.h"
#include "NetworkTesting.h"
#include "TunnelTesting.h"

#include "rtmp/Exception.h"

#include <gtest/gtest.h>

#include <thread>

using namespace NsTest;
using NsKelTunneling::ClientHttpSession;

namespace {

// The id holds "+" and "-" so that the request lines are checked with those characters as well.
const std::string kSessionId = "AbCd+-0123456789";

std::string reply(const std::string& body, const std::string& status = "200 OK")
{
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Drives the session without a network: the test pulls requests with fetch and pushes replies with
// push.
struct ClientUnderTest {
    std::shared_ptr<ClientHttpSession> session = std::make_shared<ClientHttpSession>();
    std::shared_ptr<TestLayer> rtmp = std::make_shared<TestLayer>();
    std::shared_ptr<RecordingObserver> events = std::make_shared<RecordingObserver>();

    ClientUnderTest()
    {
        session->SetBytesSink(std::static_pointer_cast<IBytesSink>(rtmp));
        session->SetBytesPump(std::static_pointer_cast<IBytesPump>(rtmp));
        subscribeEvent(session, events, "HTTP_SESSION", AllEvents);
    }

    void receive(const std::string& bytes) { session->push(bufferOf({bytes})); }

    // Takes the open request and answers it with the session id, which leaves the session open.
    void open()
    {
        textOf(session->fetch());
        receive(reply(kSessionId + "\n"));
    }

    // The exception code of a refused reply, or -1 when the reply is accepted.
    int refusal(const std::string& bytes)
    {
        try {
            receive(bytes);
        } catch (Exception& e) {
            return e.getCode();
        }
        return -1;
    }
};

} // namespace

TEST(ClientSession, OpensTheSessionAndNumbersItsRequests)
{
    ClientUnderTest c;
    c.session->SetRemoteHost("media.example", 8080);
    const std::string open = textOf(c.session->fetch());
    EXPECT_EQ(open.rfind("POST /open/1 HTTP/1.1\r\nHost: media.example:8080\r\n", 0), 0u);
    EXPECT_NE(open.find("User-Agent: Brimvale_Glint\r\n"), std::string::npos);
    // While the open request waits for its reply, no second request is issued.
    EXPECT_EQ(c.session->fetch(), nullptr);

    c.receive(reply(kSessionId + "\n"));
    EXPECT_EQ(c.session->GetSessionId(), kSessionId);
    EXPECT_EQ(c.session->state(), ClientHttpSession::StateOpen);
    ASSERT_EQ(countEvents(*c.events, Connected), 1u);

    EXPECT_EQ(c.session->fetch(), nullptr);
    c.rtmp->send("one");
    c.rtmp->send("two");
    // Two sends before one fetch are combined into a single body, "onetwo", numbered 0; the next
    // send request is numbered 1.
    const std::string send = textOf(c.session->fetch());
    EXPECT_EQ(send.rfind("POST /send/" + kSessionId + "/0 HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(bodyOf(send), "onetwo");
    c.rtmp->send("three");
    EXPECT_EQ(textOf(c.session->fetch()).rfind("POST /send/" + kSessionId + "/1 ", 0), 0u);
}

TEST(ClientSession, RepliesCarryTheIntervalByteAndRtmpBytes)
{
    ClientUnderTest c;
    c.open();
    // A reply holding only the interval byte sets the interval and passes no bytes up to the RTMP
    // layer.
    c.receive(reply("\x21"));
    EXPECT_EQ(c.session->interval(), 512u);
    EXPECT_EQ(c.rtmp->received(), "");
    c.receive(reply("\x01" "0123456789"));
    EXPECT_EQ(c.session->interval(), 0u);
    EXPECT_EQ(c.rtmp->received(), "0123456789");
    // The byte is unsigned: 0x90 asks for 72 * 32 ms.
    c.receive(reply("\x90"));
    EXPECT_EQ(c.session->interval(), 2304u);
}

TEST(ClientSession, RefusesErrorRepliesAndUnusableSessionIds)
{
    ScopedLogger logger(NsCommon::LogError);
    // Bad replies to the open request: an error status, the right id under a 500, an empty body,
    // only a newline, an id with a space, an id with CRLF and a header after it, and a
    // 200-character id. Every one of them gives the same exception code and no Connected.
    for (const std::string& bad : {reply("", "404 Not Found"), reply(kSessionId + "\n", "500 Oops"), reply(""),
                                   reply("\n"), reply("a b\n"), reply("id\r\nX: 1\n"), reply(std::string(200, 'a') + "\n")}) {
        ClientUnderTest c;
        c.session->fetch();
        EXPECT_EQ(c.refusal(bad), 28) << bad;
        EXPECT_EQ(countEvents(*c.events, Connected), 0u);
    }
    ClientUnderTest open;
    open.open();
    // Once the session is open, a reply with an empty body, which lacks even the interval byte, is
    // refused as well, and nothing reaches the RTMP layer.
    EXPECT_EQ(open.refusal(reply("")), 28);
    EXPECT_EQ(open.rtmp->received(), "");
}

TEST(ClientSession, CloseOnlyAfterOpeningAndEndsOnTheAcknowledgement)
{
    ClientUnderTest fresh;
    // Close before the open request has been fetched does nothing.
    fresh.session->Close();
    EXPECT_EQ(fresh.session->fetch() != nullptr, true); // still the open request: nothing was closed

    ClientUnderTest c;
    c.open();
    // Close blocks until the close is acknowledged, so it runs on its own thread while the test
    // plays the server.
    std::thread closer([&] { c.session->Close(); });
    ASSERT_TRUE(eventually([&] { return c.session->state() == ClientHttpSession::StateClosing; }));
    const std::string close = textOf(c.session->fetch());
    EXPECT_EQ(close.rfind("POST /close/" + kSessionId + "/0 HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(close.find("Content-Type: application/x-fcs\r\n"), std::string::npos);
    // An odd first byte while closing is still data.
    c.receive(reply("\x01late"));
    EXPECT_EQ(c.rtmp->received(), "late");
    const auto started = std::chrono::steady_clock::now();
    // A reply of one zero byte acknowledges the close, and the blocked Close must then return
    // within 1 s.
    c.receive(reply(std::string(1, '\0')));
    closer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST(ClientSession, CloseWhileOpeningWaitsForTheOpenReply)
{
    for (const char first : {'A', 'B'}) { // an odd and an even first character of the session id
        ClientUnderTest c;
        textOf(c.session->fetch()); // the open request
        std::thread closer([&] { c.session->Close(); });
        ASSERT_TRUE(eventually([&] { return c.session->state() == ClientHttpSession::StateClosing; }));
        EXPECT_EQ(c.session->fetch(), nullptr); // no close request without the session's id
        const std::string id = std::string(1, first) + kSessionId.substr(1);
        // The open reply that arrives while closing supplies the id that the close request needs.
        c.receive(reply(id + "\n"));
        EXPECT_EQ(c.rtmp->received(), ""); // the id is not data
        EXPECT_EQ(c.session->GetSessionId(), id);
        const std::string close = textOf(c.session->fetch());
        EXPECT_EQ(close.rfind("POST /close/" + id + "/", 0), 0u) << close;
        // A second Close running next to the first adds no request, and both calls return on the
        // one acknowledgement.
        std::thread second([&] { c.session->Close(); });
        EXPECT_EQ(c.session->fetch(), nullptr); // a second Close sends no second request
        c.receive(reply(std::string(1, '\0')));
        closer.join();
        second.join();
    }
}

TEST(ClientSession, ConnectionEventsPassThrough)
{
    ClientUnderTest c;
    c.session->OnEvent(Connected, "", nullptr);
    c.session->OnEvent(Disconnected, "", nullptr);
    std::vector<EEventId> ids;
    for (const auto& call : c.events->calls()) {
        ids.push_back(call.id);
    }
    // With the session not yet open, the two connection events come out, in order, as DataReady,
    // Disconnected and ConnectFailed.
    EXPECT_EQ(ids, (std::vector<EEventId>{DataReady, Disconnected, ConnectFailed}));
    // With the connection gone, Close returns at once.
    c.open();
    const auto started = std::chrono::steady_clock::now();
    c.session->Close();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST(ClientSession, ReleasingAnOpenSessionStopsItsPollThread)
{
    const size_t baseline = threadBaseline();
    {
        ClientUnderTest c;
        c.open();
        // A reply with the byte 0x01 leaves the session polling, which takes at least one more
        // thread than the baseline.
        c.receive(reply("\x01"));
        EXPECT_GT(runningThreads(), baseline);
    }
    // Destroying the open session must bring the thread count back to the baseline within 2 s.
    EXPECT_TRUE(eventually([&] { return runningThreads() == baseline; }, 2s));
}

TEST(ClientSession, TheWaitOfTheLayerAboveCountsOnceTheSessionIsOpen)
{
    ClientUnderTest c;
    // The layer holds the bytes it is sent back for the next 10 s.
    c.rtmp->holdUntil(std::chrono::steady_clock::now() + 10s);
    c.rtmp->send("held");
    // Before the open, the open request is ready at once, so the held bytes do not delay it.
    EXPECT_EQ(c.session->fetchAgainAfter(), 0u); // the open request goes first
    c.open();
    EXPECT_EQ(c.session->fetch(), nullptr);
    const unsigned wait = c.session->fetchAgainAfter();
    // Once the session is open, nothing can be fetched, and the suggested delay before the next
    // fetch is more than zero and no more than the 10 s hold.
    EXPECT_GT(wait, 0u);
    EXPECT_LE(wait, 10000u);
}
