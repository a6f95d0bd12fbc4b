// The server end of an RTMPT session: when requests are answered and with what.

#include "CapturingLogger.h"
#include "NetworkTesting.h"
#include "ServerHttpSession.h"
#include "TunnelTesting.h"

#include <gtest/gtest.h>

using namespace NsTest;
using NsKelTunneling::ServerHttpSession;

namespace {

// One TestLayer acts as both the session's bytes sink and its pump. A WakeCounter stands for the
// listener session that each request carries.
struct SessionUnderTest {
    std::shared_ptr<ServerHttpSession> session = ServerHttpSession::create();
    std::shared_ptr<TestLayer> rtmp = std::make_shared<TestLayer>();
    std::shared_ptr<WakeCounter> carrier = std::make_shared<WakeCounter>();

    SessionUnderTest()
    {
        session->SetBytesSink(std::static_pointer_cast<IBytesSink>(rtmp));
        session->SetBytesPump(std::static_pointer_cast<IBytesPump>(rtmp));
    }

    // Builds "POST /command/SESSION/sequence" with the body (one zero byte by default), attaches
    // the carrier and expects the session to accept it. The returned sheet is the key later given
    // to TakeReply.
    std::shared_ptr<IPropertySheet> handle(const std::string& command, unsigned sequence,
                                           const std::string& body = std::string(1, '\0'))
    {
        auto request = parsedRequest(requestBytes(command, sequence, body), carrier);
        EXPECT_TRUE(session->HandleRequest(request));
        return request;
    }

    // The body of the reply to a request that is due now.
    std::string answer(const std::shared_ptr<IPropertySheet>& request)
    {
        // textOf turns a null reply into an empty string, so a reply that is not due yet reads as
        // an empty body.
        return bodyOf(textOf(session->TakeReply(request)));
    }
};

} // namespace

TEST(ServerSession, EmptyRepliesSlowThePollingDownAndDataRepliesResetIt)
{
    SessionUnderTest s;
    std::string bytes;
    // Eleven idle polls with no data each get a one-byte body. The expected text shows it at 1
    // five times, then 3, 5, 9, 17 and 33, then held at 33.
    for (unsigned i = 0; i < 11; ++i) {
        bytes += s.answer(s.handle("idle", i));
    }
    EXPECT_EQ(bytes, "\x01\x01\x01\x01\x01\x03\x05\x09\x11\x21\x21");

    // Output is queued before the send. The send's reply appears only after DataReady, and that
    // data reply brings the next empty body back to 1 and emptyReplyDelay to 0.
    s.rtmp->send("xyz");
    auto send = s.handle("send", 11, "C0C1");
    EXPECT_EQ(s.rtmp->received(), "C0C1");
    EXPECT_EQ(s.session->TakeReply(send), nullptr); // not due before the stack answers
    s.session->OnEvent(DataReady, "", nullptr);
    EXPECT_EQ(s.answer(send), "\x01xyz");
    EXPECT_EQ(s.answer(s.handle("idle", 12)), "\x01");
    EXPECT_EQ(s.session->emptyReplyDelay(), 0u);
}

TEST(ServerSession, IdleBeforeTheFirstSendGetsAnEmptyReplyEvenWithOutputWaiting)
{
    SessionUnderTest s;
    s.rtmp->send("early");
    // Before any send, idle gets only the one-byte empty body, even though "early" is queued.
    EXPECT_EQ(s.answer(s.handle("idle", 0)), "\x01");
    // After a send, an idle reply gathers everything the stack has.
    auto send = s.handle("send", 1, "x");
    s.session->OnEvent(DataReady, "", nullptr);
    EXPECT_EQ(s.answer(send), "\x01" "early");
    s.rtmp->send("a");
    s.rtmp->send("b");
    EXPECT_EQ(s.answer(s.handle("idle", 2)), "\x01" "ab");
}

TEST(ServerSession, DuplicateAndOutOfOrderSequenceNumbersAreAllAnsweredInOrder)
{
    SessionUnderTest s;
    // Sequence 9 arrives before two requests numbered 5. Each accepted request wakes the carrier
    // once, hence 3 wakes.
    auto later = s.handle("idle", 9);
    auto first = s.handle("idle", 5);
    auto duplicate = s.handle("idle", 5);
    EXPECT_EQ(s.carrier->wakes.load(), 3);
    // The pump answers the oldest first: sequence 5 in arrival order, then 9.
    EXPECT_NE(s.session->fetch(), nullptr);
    EXPECT_EQ(s.session->TakeReply(first), nullptr);
    EXPECT_NE(s.session->TakeReply(duplicate), nullptr);
    EXPECT_NE(s.session->TakeReply(later), nullptr);
    EXPECT_EQ(s.session->fetch(), nullptr);
}

TEST(ServerSession, UnansweredSendIsFlushedAfterItsAgeAndPendingRequestsAreCapped)
{
    ScopedLogger logger(NsCommon::LogError);
    SessionUnderTest s;
    // A send with an empty body and no DataReady gets answered on its own within 2 s. It wakes the
    // carrier once, gets an empty reply and passes nothing to the stack.
    auto send = s.handle("send", 0, "");
    EXPECT_TRUE(eventually([&] { return s.carrier->wakes.load() == 1; }, 2s));
    EXPECT_EQ(s.answer(send), "\x01");
    EXPECT_EQ(s.rtmp->received(), "");

    // The send was already answered and taken, so these idles fill the pending requests exactly to
    // kMaxPendingRequests and one more is refused.
    for (unsigned i = 1; i <= ServerHttpSession::kMaxPendingRequests; ++i) {
        s.handle("idle", i);
    }
    auto refused = parsedRequest(requestBytes("idle", 999), s.carrier);
    EXPECT_FALSE(s.session->HandleRequest(refused));
}

TEST(ServerSession, CloseReplyReportsTheEndBeforeTheSessionClosed)
{
    SessionUnderTest s;
    auto observer = std::make_shared<RecordingObserver>();
    subscribeEvent(s.session, observer, "HTTP_SESSION", AllEvents);
    const std::string reply = textOf(s.session->TakeReply(s.handle("close", 0)));
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_NE(reply.find("Server: KELServer/1.0\r\n"), std::string::npos);
    EXPECT_EQ(bodyOf(reply), std::string(1, '\0'));
    std::vector<EEventId> ids;
    // DataReady calls are dropped, so only the order of Disconnected then HttpSessionClosed is
    // compared.
    for (const auto& call : observer->calls()) {
        if (call.id != DataReady) {
            ids.push_back(call.id);
        }
    }
    EXPECT_EQ(ids, (std::vector<EEventId>{Disconnected, HttpSessionClosed}));
}

TEST(ServerSession, SendWaitsOnlyABoundedTimeForEarlierRequests)
{
    ScopedLogger logger(NsCommon::LogError);
    SessionUnderTest s;
    // An idle request whose connection is gone is never fetched.
    s.handle("idle", 0);
    // The idle before it is never fetched, so HandleRequest for the send blocks about kSendWaitMs
    // (100 ms early to 1 s late is allowed) and still hands its bytes to the stack.
    const auto started = std::chrono::steady_clock::now();
    auto send = s.handle("send", 1, "bytes");
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(ServerHttpSession::kSendWaitMs - 100));
    EXPECT_LT(waited, std::chrono::milliseconds(ServerHttpSession::kSendWaitMs + 1000));
    EXPECT_EQ(s.rtmp->received(), "bytes");
}
