// The child side of the tests across two processes. Modes:
//   hold-lock <name> <ms> release|die   take the lock, write one byte to descriptor 4, hold it
//                                       for <ms>, then release it or end without releasing
//   smem-check <id> <size>              open an existing report region and check it (exit 0)
//   pipe-client <core id>               serve the command pipe at descriptor 3 until SIGTERM
//   spin <ms>                           keep one processor busy
// Any failed check ends the program with a code of its own (10 and above).

#include "platform/CommPipe.h"
#include "platform/SharedMemory.h"
#include "platform/TerminationSignal.h"
#include "platform/WinMutex.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

int openDescriptorCount()
{
    int count = 0;
    if (DIR* folder = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(folder)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(folder);
    }
    return count - 1; // the listing's own descriptor
}

int holdLock(const std::string& name, int milliseconds, bool release)
{
    CWinMutex lock(name);
    if (!lock.IsValid() || lock.IsCreatedNew() || !lock.Wait(kWaitInfinite)) {
        return 10;
    }
    const char ready = 'L';
    if (::write(4, &ready, 1) != 1) {
        return 11;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    if (release) {
        lock.Release();
    }
    ::_exit(0); // without releasing in "die": the lock's holder is gone
}

uint32_t blobLength(const CSharedMemory& memory)
{
    uint32_t length = 0;
    std::memcpy(&length, memory.GetView() + CSharedMemory::kBlobLengthOffset, sizeof length);
    return length;
}

int checkSharedMemory(const std::string& id, uint32_t size)
{
    auto memory = CreateSharedMemory(id, size);
    if (!memory || memory->IsCreatedNew()) {
        return 20;
    }
    memory->SetLockTimeout(10000);
    if (blobLength(*memory) != 6 || std::memcmp(memory->GetView() + CSharedMemory::kBlobOffset, "parent", 6) != 0) {
        return 21; // opening cleared or changed the region
    }
    const std::vector<char> blob(size, 'c');
    if (!memory->WriteBlob(blob.data(), size - 20)) {
        return 22;
    }
    if (memory->WriteBlob(blob.data(), size - 19) || memory->GetWriteFailureCount() != 1) {
        return 23;
    }
    if (!memory->WriteBlob("child", 5) || memory->GetWriteFailureCount() != 0 || !memory->WriteHead(77, 3)) {
        return 24;
    }
    return 0;
}

// Transfers: reports how many descriptors the transfer added and echoes one line.
class EchoConsumer : public ICommPipeConsumer {
public:
    explicit EchoConsumer(int baseline) : m_baseline(baseline) {}

    CommPipeReply OnCommand(uint32_t command, CRandomAccessStream& frame, UniqueFd socket) override
    {
        CommPipeReply reply;
        std::string payload(frame.GetRemaining(), '\0');
        frame.ReadBytes(payload.data(), static_cast<uint32_t>(payload.size()));
        if (command == kTransferSocket) {
            const int added = openDescriptorCount() - m_baseline;
            std::string line;
            char c = 0;
            while (::read(socket.Get(), &c, 1) == 1 && c != '\n') {
                line += c;
            }
            const std::string answer = "added=" + std::to_string(added) + " echo=" + line + "\n";
            reply.success = ::write(socket.Get(), answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
        } else if (payload.rfind("sleep:", 0) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(payload.substr(6))));
            reply.success = true;
        } else {
            reply.success = payload != "fail";
        }
        return reply;
    }

private:
    int m_baseline;
};

int servePipe(const std::string& coreId)
{
    auto terminate = MakeSharedWinEvent("");
    if (!RouteTerminationSignals(terminate)) {
        return 30;
    }
    CCommPipe pipe(coreId, false, 2000);
    if (!pipe.IsConnected()) {
        return 31;
    }
    EchoConsumer consumer(openDescriptorCount());
    pipe.SetConsumer(&consumer);
    terminate->Wait(kWaitInfinite);
    pipe.Stop();
    return 0;
}

int spin(int milliseconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    volatile uint64_t counter = 0;
    while (std::chrono::steady_clock::now() < end) {
        counter = counter + 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "hold-lock") {
        return holdLock(args[1], std::stoi(args[2]), args[3] == "release");
    }
    if (args.size() == 3 && args[0] == "smem-check") {
        return checkSharedMemory(args[1], static_cast<uint32_t>(std::stoul(args[2])));
    }
    if (args.size() == 2 && args[0] == "pipe-client") {
        return servePipe(args[1]);
    }
    if (args.size() == 2 && args[0] == "spin") {
        return spin(std::stoi(args[1]));
    }
    return 2;
}
