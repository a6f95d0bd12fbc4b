// The command pipe within one process: the pipe thread meets the senders.

#include "platform/CommPipe.h"

#include "LogCapture.h"
#include "RawFrames.h"
#include "TestWaits.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

// What one command looked like to the consumer: where the frame's read position stood, how many
// bytes were left and whether a socket came along.
struct Delivery {
    uint32_t command;
    uint32_t readPosition;
    uint32_t remaining;
    bool hadSocket;
};

// OnCommand runs on the pipe's thread while the test reads, so deliveries are kept under the
// mutex. entered is set before the optional delay, and the delivery is recorded only after it.
class RecordingConsumer : public ICommPipeConsumer {
public:
    explicit RecordingConsumer(bool answer = true, int delayMs = 0) : m_answer(answer), m_delayMs(delayMs) {}

    CommPipeReply OnCommand(uint32_t command, CRandomAccessStream& frame, UniqueFd socket) override
    {
        m_entered.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(m_delayMs)); // a slow consumer
        std::lock_guard<std::mutex> lock(m_mutex);
        m_deliveries.push_back({command, frame.GetReadPosition(), frame.GetRemaining(), socket.IsValid()});
        CommPipeReply reply;
        reply.success = m_answer;
        return reply;
    }

    // Whether a command has reached the consumer (it may still be running).
    bool entered() const { return m_entered.load(); }

    // Returns a copy taken under the lock, so the caller may inspect it while commands still
    // arrive.
    std::vector<Delivery> deliveries()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_deliveries;
    }

private:
    bool m_answer;
    int m_delayMs;
    std::atomic<bool> m_entered{false};
    std::mutex m_mutex;
    std::vector<Delivery> m_deliveries;
};

// A server pipe and a client pipe over a fresh pair of ends.
struct PipePair {
    // The client is built on the worker end and given its consumer before the server exists.
    // timeoutMs is the server's limit on waiting for an answer.
    explicit PipePair(ICommPipeConsumer* consumer, uint64_t timeoutMs = 2000)
    {
        auto ends = MakeCommPipeEnds();
        client = std::make_unique<CCommPipe>("core-1", false, 2000, std::move(ends->workerEnd));
        client->SetConsumer(consumer);
        server = std::make_unique<CCommPipe>("core-1", true, timeoutMs, std::move(ends->supervisorEnd));
    }
    std::unique_ptr<CCommPipe> client;
    std::unique_ptr<CCommPipe> server;
};

long long millisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

// SendCommand returns only after the answer, so the delivery is already recorded. The 4-byte
// payload is seen with the read position at 8, past the header, and 4 bytes remaining. The receive
// line is logged at level 0, and the creation and connection lines at level 1.
TEST(CommPipe, CommandReachesTheConsumerAfterTheHeader)
{
    NsTest::ScopedLogCapture capture(0);
    RecordingConsumer consumer;
    PipePair pipes(&consumer);
    ASSERT_TRUE(pipes.server->IsConnected());
    ASSERT_TRUE(pipes.client->IsConnected());
    const unsigned char level[] = {0, 0, 0, 3};
    EXPECT_TRUE(pipes.server->SendCommand(kChangeLogLevel, level, 4));
    const auto deliveries = consumer.deliveries();
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].command, kChangeLogLevel);
    EXPECT_EQ(deliveries[0].readPosition, 8u);
    EXPECT_EQ(deliveries[0].remaining, 4u);
    EXPECT_FALSE(deliveries[0].hadSocket);
    EXPECT_TRUE(capture->contains(0, "Command received TCommCommand::kChangeLogLevel, payload size = 4"));
    EXPECT_TRUE(capture->contains(1, "Creating Communication pipeline with ID=core-1 in Server mode."));
    EXPECT_TRUE(capture->contains(1, "Creating Communication pipeline with ID=core-1 in Client mode."));
    EXPECT_TRUE(capture->contains(1, "Communication pipeline with ID=core-1 connected"));
}

// An unrecognised command number is still delivered, and SendCommand's result follows the
// consumer's reply, false here.
TEST(CommPipe, UnknownCommandIsDeliveredAndAnsweredByTheReply)
{
    NsTest::ScopedLogCapture capture(0);
    RecordingConsumer refusing(false);
    PipePair pipes(&refusing);
    EXPECT_FALSE(pipes.server->SendCommand(7, nullptr, 0));
    ASSERT_EQ(refusing.deliveries().size(), 1u);
    EXPECT_EQ(refusing.deliveries()[0].command, 7u);
    EXPECT_TRUE(capture->contains(0, "Command received seriously unknown, payload size = 0"));
}

// With no consumer, the 200 ms send times out and nothing is logged as received. Once a consumer
// is set, the early frame is delivered as well, so two deliveries arrive.
TEST(CommPipe, CommandsWaitForTheConsumer)
{
    NsTest::ScopedLogCapture capture(0);
    PipePair pipes(nullptr, 200);
    // Nobody reads before there is a consumer: the command times out instead of being refused.
    EXPECT_FALSE(pipes.server->SendCommand(kCommandUnknown, "x", 1));
    for (const auto& record : capture->records()) {
        EXPECT_EQ(record.message.find("Command received"), std::string::npos);
    }
    RecordingConsumer consumer;
    pipes.client->SetConsumer(&consumer);
    EXPECT_TRUE(pipes.server->SendCommand(kCommandUnknown, "y", 1));
    EXPECT_EQ(consumer.deliveries().size(), 2u); // the early command was delivered too
}

// Acknowledgements return true at once, even with no consumer and a 60 s timeout.
TEST(CommPipe, AcknowledgementsDoNotWait)
{
    PipePair pipes(nullptr, 60000);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(pipes.server->SendCommand(kAckSuccess, nullptr, 0));
    EXPECT_TRUE(pipes.server->SendCommand(kAckFailure, nullptr, 0));
    EXPECT_LT(millisecondsSince(start), 1000);
}

// The consumer takes 400 ms and the server waits 100 ms, so the send fails somewhere between the
// two.
TEST(CommPipe, MissingAnswerTimesOut)
{
    RecordingConsumer slow(true, 400);
    PipePair pipes(&slow, 100);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(pipes.server->SendCommand(kCommandUnknown, nullptr, 0));
    const auto elapsed = millisecondsSince(start);
    EXPECT_GE(elapsed, 100);
    EXPECT_LT(elapsed, 400);
}

// 4 threads send 25 commands each; all 100 succeed and all 100 reach the consumer, so no answer is
// lost or given to the wrong sender.
TEST(CommPipe, ExchangesFromSeveralThreadsEachGetTheirOwnAnswer)
{
    RecordingConsumer consumer;
    PipePair pipes(&consumer);
    std::atomic<int> succeeded{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i) {
        senders.emplace_back([&] {
            for (int j = 0; j < 25; ++j) {
                succeeded += pipes.server->SendCommand(kCommandUnknown, nullptr, 0) ? 1 : 0;
            }
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }
    EXPECT_EQ(succeeded.load(), 100);
    EXPECT_EQ(consumer.deliveries().size(), 100u);
}

// A socket transfer with no descriptor, an unconnected TCP socket or a plain file is refused
// without the consumer seeing it.
TEST(CommPipe, TransferWithoutAConnectedSocketFailsBeforeTheConsumer)
{
    RecordingConsumer consumer;
    PipePair pipes(&consumer);
    EXPECT_FALSE(pipes.server->SendCommand(kTransferSocket, nullptr, 0));
    int unconnected = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_FALSE(pipes.server->SendCommand(kTransferSocket, nullptr, 0, unconnected));
    ::close(unconnected);
    int notSocket = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_FALSE(pipes.server->SendCommand(kTransferSocket, nullptr, 0, notSocket));
    ::close(notSocket);
    EXPECT_TRUE(consumer.deliveries().empty());
}

// Frames are written by hand on the supervisor end. Each malformed one is answered with
// kAckFailure and not delivered, and a well-formed frame afterwards still gets kAckSuccess, so the
// stream stays usable.
TEST(CommPipe, MalformedFramesAreRefused)
{
    RecordingConsumer consumer;
    auto ends = MakeCommPipeEnds();
    CCommPipe client("core-2", false, 2000, std::move(ends->workerEnd));
    client.SetConsumer(&consumer);
    const int raw = ends->supervisorEnd.Get();
    const std::string malformed[] = {
        std::string("\0\0\0\4\0", 5),                       // shorter than the header
        NsTest::frameBytes(kChangeLogLevel, 8, "abcd"),      // length field too big
        NsTest::frameBytes(kChangeLogLevel, 2, "abcd"),      // length field too small
        NsTest::frameBytes(kCommandUnknown, 70000, std::string(70000, 'x')), // over the limit
    };
    for (const auto& frame : malformed) {
        ASSERT_TRUE(NsTest::sendRaw(raw, frame));
        EXPECT_EQ(NsTest::receiveCommand(raw, 5000), std::optional<uint32_t>(kAckFailure));
    }
    EXPECT_TRUE(consumer.deliveries().empty());
    ASSERT_TRUE(NsTest::sendRaw(raw, NsTest::frameBytes(kChangeLogLevel, 4, "abcd")));
    EXPECT_EQ(NsTest::receiveCommand(raw, 5000), std::optional<uint32_t>(kAckSuccess));
}

// Without a usable end even an acknowledgement fails; a pipe end that is not a socket also leaves
// the pipe unconnected.
TEST(CommPipe, UnusableEndLeavesThePipeUnconnected)
{
    NsTest::ScopedLogCapture capture(0);
    CCommPipe none("core-3", true, 100, UniqueFd());
    EXPECT_FALSE(none.IsConnected());
    EXPECT_FALSE(none.SendCommand(kAckSuccess, nullptr, 0));

    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    ::close(pipeEnds[1]);
    CCommPipe notSocket("core-4", false, 100, UniqueFd(pipeEnds[0]));
    EXPECT_FALSE(notSocket.IsConnected());
    EXPECT_TRUE(capture->contains(4, "Communication pipeline with ID=core-3 Failed with error 9"));

    // A program started without a pipe end finds none at the fixed descriptor.
    CCommPipe inherited("core-5", false, 100);
    EXPECT_FALSE(inherited.IsConnected());
}

// Stop ends a send waiting on a 1500 ms consumer with false before that consumer finishes. Any
// send after Stop fails at once.
TEST(CommPipe, StopCancelsAWaitingSend)
{
    RecordingConsumer slow(true, 1500);
    PipePair pipes(&slow, 60000);
    std::atomic<bool> result{true};
    const auto start = std::chrono::steady_clock::now();
    std::thread sender([&] { result = pipes.server->SendCommand(kCommandUnknown, nullptr, 0); });
    EXPECT_TRUE(NsTest::eventually([&] { return slow.entered(); })); // the sender waits for its answer
    pipes.server->Stop();
    sender.join();
    EXPECT_FALSE(result.load());
    EXPECT_LT(millisecondsSince(start), 1400);
    EXPECT_FALSE(pipes.server->SendCommand(kCommandUnknown, nullptr, 0));
}

TEST(CommPipe, StoppingTwiceLogsEachTime)
{
    NsTest::ScopedLogCapture capture(0);
    {
        PipePair pipes(nullptr);
        pipes.client->Stop();
        pipes.client->Stop();
    }
    int stops = 0;
    for (const auto& record : capture->records()) {
        stops += record.message == "Stopping Communication pipeline with ID=core-1" ? 1 : 0;
    }
    // Both pipes share the ID core-1, so the client's two stops and both destructors are counted.
    EXPECT_EQ(stops, 4); // two by hand, one per destructor
}

namespace {

// Answers success with a reply of `replySize` bytes after `delayMs`; given a `pipe`, it
// replaces itself there by no consumer from within the command.
class ScriptedConsumer : public ICommPipeConsumer {
public:
    // The fields are atomic because the test thread sets and reads them while OnCommand runs on
    // the pipe's thread; delayMs is set before the pipe exists.
    CommPipeReply OnCommand(uint32_t, CRandomAccessStream&, UniqueFd) override
    {
        inside.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        if (CCommPipe* own = pipe.load()) {
            own->SetConsumer(nullptr);
        }
        CommPipeReply reply;
        reply.success = true;
        reply.reply.SetSize(replySize.load());
        finished.store(true);
        return reply;
    }

    int delayMs = 0;
    std::atomic<uint64_t> replySize{0};
    std::atomic<CCommPipe*> pipe{nullptr};
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
};

} // namespace

// SetConsumer(nullptr) from the test thread returns only after the running command has finished.
// The next send then fails, since no consumer reads it.
TEST(CommPipe, ClearingTheConsumerWaitsForTheRunningCommand)
{
    ScriptedConsumer slow;
    slow.delayMs = 200;
    PipePair pipes(&slow);
    std::thread sender([&pipes] { EXPECT_TRUE(pipes.server->SendCommand(kCommandUnknown, nullptr, 0)); });
    EXPECT_TRUE(NsTest::eventually([&] { return slow.inside.load(); }));
    pipes.client->SetConsumer(nullptr);
    EXPECT_TRUE(slow.finished.load()) << "the consumer was let go while its command still ran";
    sender.join();
    EXPECT_FALSE(pipes.server->SendCommand(kCommandUnknown, nullptr, 0)); // no consumer now
}

// Clearing itself from inside its own command must not block: the first send succeeds and the
// second finds no consumer.
TEST(CommPipe, ConsumerMayClearItselfFromItsCommand)
{
    ScriptedConsumer consumer;
    PipePair pipes(&consumer);
    consumer.pipe.store(pipes.client.get());
    EXPECT_TRUE(pipes.server->SendCommand(kCommandUnknown, nullptr, 0));
    EXPECT_FALSE(pipes.server->SendCommand(kCommandUnknown, nullptr, 0));
}

// A 70000-byte reply cannot go out, so the failure comes well before the 5000 ms timeout. The
// three later commands with empty replies still succeed, so the stream stays in step.
TEST(CommPipe, ReplyTooLargeForAPacketIsAnsweredWithAFailure)
{
    NsTest::ScopedLogCapture capture(0);
    ScriptedConsumer consumer;
    consumer.replySize.store(70000);
    PipePair pipes(&consumer, 5000);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(pipes.server->SendCommand(kCommandUnknown, nullptr, 0));
    EXPECT_LT(millisecondsSince(start), 4000) << "no answer came";
    EXPECT_TRUE(capture->contains(
        4, "Communication pipeline with ID=core-1 cannot send a reply of 70000 bytes; answering with a failure"));
    consumer.replySize.store(0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(pipes.server->SendCommand(kCommandUnknown, nullptr, 0)) << "later command " << i;
    }
}
