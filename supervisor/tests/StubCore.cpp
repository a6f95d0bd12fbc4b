// A stand-in for the worker program, for faults the real one cannot show. It takes the
// worker's options (-b, -p, -t, -m), reports its load every 200 ms and adopts handed-over
// sockets: it writes its process id and a line break to each and keeps it open until the
// client closes it. STUB_CORE_MODE chooses a fault:
//   silent  never reports (never becomes ready)
//   nack    answers every transfer with kAckFailure
//   late    answers transfers after STUB_CORE_DELAY_MS (default 3000) milliseconds
//   crash   exits with code 3 at once
// STUB_CORE_MODE_FILE names a file whose first word is read instead, at each start, so a
// test can give later launches another mode.
// It ends on SIGTERM or SIGINT, or when the supervisor given by -m ends.

#include "platform/CommPipe.h"
#include "platform/SharedMemory.h"
#include "platform/TerminationSignal.h"
#include "platform/Tick.h"
#include "platform/WinEvent.h"
#include "platform/WinProcess.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

class StubConsumer : public ICommPipeConsumer {
public:
    StubConsumer(std::string mode, int delayMs) : m_mode(std::move(mode)), m_delayMs(delayMs) {}
    ~StubConsumer() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& client : m_clients) {
            ::shutdown(client.socket, SHUT_RDWR);
            client.reader.join();
            ::close(client.socket);
        }
    }

    CommPipeReply OnCommand(uint32_t command, CRandomAccessStream&, UniqueFd socket) override
    {
        CommPipeReply reply;
        if (command == kChangeLogLevel) {
            reply.success = true;
            return reply;
        }
        if (command != kTransferSocket || m_mode == "nack") {
            return reply;
        }
        if (m_mode == "late") {
            std::this_thread::sleep_for(std::chrono::milliseconds(m_delayMs));
        }
        const std::string line = std::to_string(::getpid()) + "\n";
        [[maybe_unused]] const ssize_t written = ::send(socket.Get(), line.data(), line.size(), MSG_NOSIGNAL);
        const int adopted = socket.Release();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connections.fetch_add(1);
        m_clients.push_back({adopted, std::thread([this, adopted] { WaitForClose(adopted); })});
        reply.success = true;
        return reply;
    }

    uint64_t GetConnectionCount() const { return m_connections.load(); }

private:
    void WaitForClose(int socket)
    {
        char byte = 0;
        while (::recv(socket, &byte, 1, 0) > 0) {
        }
        m_connections.fetch_sub(1);
    }

    struct Client {
        int socket;
        std::thread reader;
    };
    std::string m_mode;
    int m_delayMs;
    std::atomic<uint64_t> m_connections{0};
    std::mutex m_mutex;
    std::vector<Client> m_clients;
};

std::string optionValue(int argc, char* argv[], const char* option)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], option) == 0) {
            return argv[i + 1];
        }
    }
    return {};
}

} // namespace

std::string readMode()
{
    if (const char* file = std::getenv("STUB_CORE_MODE_FILE")) {
        std::ifstream input(file);
        std::string mode;
        if (input >> mode) {
            return mode;
        }
    }
    const char* mode = std::getenv("STUB_CORE_MODE");
    return mode != nullptr ? mode : "normal";
}

int main(int argc, char* argv[])
{
    const std::string mode = readMode();
    if (mode == "crash") {
        return 3;
    }
    const char* delayText = std::getenv("STUB_CORE_DELAY_MS");
    const int delayMs = delayText != nullptr ? std::atoi(delayText) : 3000;
    const std::string coreId = optionValue(argc, argv, "-t");
    const auto supervisor = OpenParentProcess(static_cast<uint32_t>(std::atoll(optionValue(argc, argv, "-m").c_str())));
    auto stop = MakeSharedWinEvent("");
    RouteTerminationSignals(stop);

    CSharedMemory memory(coreId, CSharedMemory::kBlobOffset);
    memory.SetLockTimeout(10000);
    StubConsumer consumer(mode, delayMs);
    CCommPipe pipe(coreId, false, 1000);
    pipe.SetConsumer(&consumer);

    std::atomic<bool> ending{false};
    std::thread reporter([&] {
        while (!ending.load()) {
            if (mode != "silent") {
                memory.WriteHead(GetTickCount64(), consumer.GetConnectionCount());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    uint32_t index = 0;
    if (supervisor->IsValid()) {
        WaitForAny({stop, supervisor}, index);
    } else {
        stop->Wait(kWaitInfinite);
    }
    ending.store(true);
    reporter.join();
    pipe.Stop();
    return 0;
}
