// What crosses processes: the command pipe with socket hand-over, the shared lock and the
// load-report region, each against a real child process.

#include "platform/CommPipe.h"
#include "platform/SharedMemory.h"
#include "platform/WinMutex.h"
#include "platform/WinProcess.h"

#include "RawFrames.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

// Builds names unique per test process and per call, so shared lock and memory names from parallel
// or repeated runs don't collide. For example, the second call from pid 4321 with "lock" gives
// "calvane-test-lock-4321-2". The counter is a plain static int, not an atomic.
std::string uniqueId(const char* what)
{
    static int counter = 0;
    return std::string("calvane-test-") + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// A worker-like child serving its end of a new pipe; the test keeps the supervisor's end.
struct PipeChild {
    // The child runs in "pipe-client" mode for "core-x", with the worker end placed at
    // kCommPipeChildDescriptor. If MakeCommPipeEnds fails, started stays false and supervisorEnd
    // stays empty, and each test stops at ASSERT_TRUE(child.started).
    PipeChild()
    {
        auto ends = MakeCommPipeEnds();
        if (!ends) {
            return;
        }
        started = process->Create(TEST_CHILD_PATH, {"pipe-client", "core-x"}, nullptr,
                                  {{ends->workerEnd.Get(), kCommPipeChildDescriptor}});
        supervisorEnd = std::move(ends->supervisorEnd);
    }
    // Ends a child that is still running when the test stops early on a failed assertion. Tests
    // that end the child themselves pass this check.
    ~PipeChild()
    {
        if (process->IsRunning()) {
            process->Terminate(0);
        }
    }
    // Member initialisers run before the constructor body, so the process object exists when
    // Create is called.
    std::shared_ptr<CWinProcess> process = CreateWinProcess();
    UniqueFd supervisorEnd;
    bool started = false;
};

// A loopback TCP connection: the test's side and the accepted side.
struct LoopbackConnection {
    // Builds a connected TCP pair on 127.0.0.1. The zeroed address binds port 0, so the kernel
    // picks a free port, which getsockname reads back as the address to connect to. Connect
    // completes against the backlog of 1 before accept4 takes it. Any failing step returns early
    // with accepted left empty, and the tests check for that. The listener is only needed for this
    // one accept and goes when the constructor returns.
    LoopbackConnection()
    {
        UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener.Get(), 1) != 0 ||
            ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        local.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::connect(local.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            return;
        }
        accepted.Reset(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
    UniqueFd local;
    UniqueFd accepted;
};

// Reads one byte at a time, so nothing past the newline is consumed and the newline itself is
// dropped. On end of file or a read error it returns what it has so far, which may be empty. It
// has no time-out and blocks until the peer writes or closes.
std::string readLine(int socket)
{
    std::string line;
    char c = 0;
    while (::read(socket, &c, 1) == 1 && c != '\n') {
        line += c;
    }
    return line;
}

// Reads the 32-bit length in host byte order at kBlobLengthOffset of the mapped view. memcpy
// avoids depending on the alignment of that offset.
uint32_t blobLength(const CSharedMemory& memory)
{
    uint32_t length = 0;
    std::memcpy(&length, memory.GetView() + CSharedMemory::kBlobLengthOffset, sizeof length);
    return length;
}

// Waits up to 20000 ms. If the wait times out, 0xFFFF comes back, which no test accepts as an exit
// code.
uint32_t exitCodeAfterEnd(CWinProcess& process)
{
    uint32_t code = 0xFFFF;
    if (process.Wait(20000)) {
        process.GetExitCode(code);
    }
    return code;
}

} // namespace

// One kTransferSocket frame with an empty payload carries three descriptors: the accepted socket
// and both ends of an extra pipe. The test then drops its own copies, so the connection lives only
// in the child. The child's "added=1" answer shows it kept just the socket.
TEST(CrossProcess, HandedOverSocketCarriesDataAndExtraDescriptorsAreClosed)
{
    PipeChild child;
    ASSERT_TRUE(child.started);
    LoopbackConnection connection;
    ASSERT_TRUE(connection.accepted);
    int extra[2];
    ASSERT_EQ(::pipe2(extra, O_CLOEXEC), 0);

    ASSERT_TRUE(NsTest::sendRaw(child.supervisorEnd.Get(), NsTest::frameBytes(kTransferSocket, 0, ""),
                                {connection.accepted.Get(), extra[0], extra[1]}));
    connection.accepted.Reset(); // the child holds the connection now
    ::close(extra[0]);
    ::close(extra[1]);
    const std::string greeting = "hello\n";
    ASSERT_EQ(::write(connection.local.Get(), greeting.data(), greeting.size()), static_cast<ssize_t>(greeting.size()));
    // The acknowledgement is awaited before reading the echo, so the line is read only after the
    // child has taken the socket.
    EXPECT_EQ(NsTest::receiveCommand(child.supervisorEnd.Get(), 10000), std::optional<uint32_t>(kAckSuccess));
    // Only the one socket stayed open in the child while it served the transfer.
    EXPECT_EQ(readLine(connection.local.Get()), "added=1 echo=hello");

    // Ends the child by request rather than by Terminate, so a clean exit code of 0 can be
    // checked.
    ASSERT_TRUE(child.process->SendTerminationRequest());
    EXPECT_EQ(exitCodeAfterEnd(*child.process), 0u); // SIGTERM set the child's event
}

TEST(CrossProcess, PipeSendsSocketsAndCommandsToAWorker)
{
    PipeChild child;
    ASSERT_TRUE(child.started);
    // The pipe takes over the supervisor end. SendCommand reports the child's answer, not just
    // delivery: "ping" is answered with success and "fail" with failure.
    CCommPipe pipe("core-x", true, 10000, std::move(child.supervisorEnd));
    ASSERT_TRUE(pipe.IsConnected());
    EXPECT_TRUE(pipe.SendCommand(kCommandUnknown, "ping", 4));
    EXPECT_FALSE(pipe.SendCommand(kCommandUnknown, "fail", 4));

    LoopbackConnection connection;
    ASSERT_TRUE(connection.accepted);
    ASSERT_EQ(::write(connection.local.Get(), "abc\n", 4), 4);
    EXPECT_TRUE(pipe.SendCommand(kTransferSocket, nullptr, 0, connection.accepted.Get()));
    connection.accepted.Reset();
    // The line written before the hand-over is still waiting in the socket, and the child reads it
    // after taking the socket.
    EXPECT_EQ(readLine(connection.local.Get()), "added=1 echo=abc");
    EXPECT_FALSE(pipe.SendCommand(kTransferSocket, nullptr, 0)); // nothing attached
}

// With a 1000 ms time-out, the answer to "sleep:1600" comes after the pipe has given up on it. The
// pipe must not pair that late success with the next command.
TEST(CrossProcess, LateAnswerIsNotTakenForTheNextCommand)
{
    PipeChild child;
    ASSERT_TRUE(child.started);
    CCommPipe pipe("core-x", true, 1000, std::move(child.supervisorEnd));
    ASSERT_TRUE(pipe.SendCommand(kCommandUnknown, "ping", 4));
    // Answered with success, but only after the time-out.
    EXPECT_FALSE(pipe.SendCommand(kCommandUnknown, "sleep:1600", 10));
    // Sent while the late success is still to come; its own answer is a failure.
    EXPECT_FALSE(pipe.SendCommand(kCommandUnknown, "fail", 4));
    // A fresh ping succeeding shows that commands and answers are paired again once the late
    // answer has passed.
    EXPECT_TRUE(pipe.SendCommand(kCommandUnknown, "ping", 4));
}

TEST(CrossProcess, LockOfADeadHolderIsTakenOver)
{
    const std::string name = uniqueId("lock");
    CWinMutex lock(name);
    ASSERT_TRUE(lock.IsCreatedNew());
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    UniqueFd readyRead(ready[0]);
    auto holder = CreateWinProcess();
    // The readiness pipe's write end becomes descriptor 4 in the child. Closing the parent's copy
    // lets the read below end with 0 bytes, failing the assertion, if the child exits without
    // signalling.
    ASSERT_TRUE(holder->Create(TEST_CHILD_PATH, {"hold-lock", name, "300", "die"}, nullptr, {{ready[1], 4}}));
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(readyRead.Get(), &byte, 1), 1);

    EXPECT_FALSE(lock.Wait(50)); // held by the child
    EXPECT_EQ(exitCodeAfterEnd(*holder), 0u);
    EXPECT_TRUE(lock.Wait(1000)); // its holder died: made consistent and taken
    EXPECT_TRUE(lock.Release());
    // After the release the lock is free again and is taken at once with no wait.
    EXPECT_TRUE(lock.Wait(0));
    EXPECT_TRUE(lock.Release());
}

// With a 100 ms lock time-out, a write made while the child holds the region's lock fails. The
// failure count goes to 1 and the old blob stays. After the child releases and exits, a write
// succeeds and the count is back to 0.
TEST(CrossProcess, BlobWriteWaitsForTheLockThenCountsAFailure)
{
    const std::string id = uniqueId("smem");
    auto memory = CreateSharedMemory(id, 256);
    ASSERT_TRUE(memory);
    memory->SetLockTimeout(100);
    ASSERT_TRUE(memory->WriteBlob("before", 6));
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    UniqueFd readyRead(ready[0]);
    auto holder = CreateWinProcess();
    // id + "_lock" is the lock that the region's writes wait for, as the failed write below shows.
    ASSERT_TRUE(holder->Create(TEST_CHILD_PATH, {"hold-lock", id + "_lock", "800", "release"}, nullptr, {{ready[1], 4}}));
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(readyRead.Get(), &byte, 1), 1);

    EXPECT_FALSE(memory->WriteBlob("during", 6));
    EXPECT_EQ(memory->GetWriteFailureCount(), 1u);
    EXPECT_EQ(std::memcmp(memory->GetView() + CSharedMemory::kBlobOffset, "before", 6), 0);
    EXPECT_EQ(exitCodeAfterEnd(*holder), 0u);
    EXPECT_TRUE(memory->WriteBlob("after", 5));
    EXPECT_EQ(memory->GetWriteFailureCount(), 0u);
}

// The child opens the same region and writes "child" and a tick of 77. The parent's view sees
// both, so the opening did not clear the region.
TEST(CrossProcess, OpenedRegionIsNotClearedAndBlobLimitsHold)
{
    const std::string id = uniqueId("smem");
    const uint32_t size = 50 * 250 + 216;
    {
        auto owner = CreateSharedMemory(id, size);
        ASSERT_TRUE(owner);
        ASSERT_TRUE(owner->IsCreatedNew());
        owner->SetLockTimeout(10000);
        ASSERT_TRUE(owner->WriteBlob("parent", 6));

        auto child = CreateWinProcess();
        ASSERT_TRUE(child->Create(TEST_CHILD_PATH, {"smem-check", id, std::to_string(size)}));
        EXPECT_EQ(exitCodeAfterEnd(*child), 0u);

        EXPECT_EQ(blobLength(*owner), 5u);
        EXPECT_EQ(std::memcmp(owner->GetView() + CSharedMemory::kBlobOffset, "child", 5), 0);
        uint64_t tick = 0;
        std::memcpy(&tick, owner->GetView() + CSharedMemory::kTickOffset, sizeof tick);
        EXPECT_EQ(tick, 77u);
    }
    // Once the owning object is gone, the test expects no backing file left under /dev/shm.
    EXPECT_FALSE(std::filesystem::exists("/dev/shm/" + id + "_smem"));
}
