#pragma once
// The command pipe between the supervisor and one worker: a sequenced-packet socket pair that
// the supervisor makes before it starts the worker, which finds its end at descriptor
// kCommPipeChildDescriptor. Nobody else can open it. Every message is one frame: command
// (u32, big-endian), payload length (u32, big-endian), payload. The worker's pipe thread
// hands each command to its consumer and answers with an acknowledgement; a browser socket
// travels with kTransferSocket as an attached descriptor.

#include "platform/Buffer.h"
#include "platform/RandomAccessStream.h"
#include "platform/UniqueFd.h"

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

enum TCommCommand : uint32_t {
    kCommandUnknown = 0,
    kAckSuccess = 1,
    kAckFailure = 2,
    kTransferSocket = 3, // the socket is attached; the payload may be empty
    kChangeLogLevel = 4, // payload: the level 0 to 5, u32 big-endian
};

// Where a worker finds its end of the pipe.
inline constexpr int kCommPipeChildDescriptor = 3;

// How the other end answered a command.
enum class CommandAnswer {
    kSuccess, // kAckSuccess
    kFailure, // kAckFailure: the other end took the command and could not carry it out
    kNone,    // not sent, or no answer within the acknowledgement time-out
};

struct CommPipeReply {
    bool success = false;
    CBuffer<unsigned char> reply; // its unread bytes become the acknowledgement's payload
};

class ICommPipeConsumer {
public:
    virtual ~ICommPipeConsumer() = default;
    // Runs on the pipe thread, one command at a time. `frame` stands after the 8 header bytes
    // with exactly the payload remaining. `socket` holds the transferred connected TCP socket
    // for kTransferSocket and is empty for every other command.
    virtual CommPipeReply OnCommand(uint32_t command, CRandomAccessStream& frame, UniqueFd socket) = 0;
};

struct CommPipeEnds {
    UniqueFd supervisorEnd;
    UniqueFd workerEnd; // hand over at kCommPipeChildDescriptor
};

// A new pair of ends (close-on-exec); empty on failure.
std::optional<CommPipeEnds> MakeCommPipeEnds();

class CCommPipe {
public:
    // Server mode uses the supervisor's end; client mode the worker's end (and starts the pipe
    // thread). An end that is not a pipe socket of this user leaves the pipe unconnected.
    CCommPipe(const std::string& coreId, bool serverMode, uint64_t ackTimeoutMs, UniqueFd end);
    // Client mode with the end at kCommPipeChildDescriptor (left alone when it is none).
    CCommPipe(const std::string& coreId, bool serverMode, uint64_t ackTimeoutMs);
    CCommPipe(const CCommPipe&) = delete;
    CCommPipe& operator=(const CCommPipe&) = delete;
    ~CCommPipe();

    // The consumer must outlive the pipe (or be replaced by null first). From any thread but
    // the pipe thread this waits for a command that is running, so the old consumer may be
    // freed once it returns.
    // The client end starts reading commands once it has a consumer, so none is refused for
    // arriving between construction and this call.
    void SetConsumer(ICommPipeConsumer* consumer);

    // Sends one frame (with `socketToTransfer` attached unless -1). Acknowledgements return
    // once written; any other command waits up to the acknowledgement time-out for its answer
    // and is true only for kAckSuccess. Exchanges on one pipe run one at a time; an answer
    // that comes after its time-out is never taken for a later command's.
    bool SendCommand(uint32_t command, const void* payload, uint32_t length, int socketToTransfer = -1);
    // The same exchange for a command that waits, telling a refusal from silence.
    CommandAnswer Exchange(uint32_t command, const void* payload, uint32_t length, int socketToTransfer = -1);

    // Ends the pipe thread and closes the pipe; not from the pipe thread itself.
    void Stop();

    bool IsConnected() const { return m_connected.load(); }

private:
    void Start(UniqueFd end);
    void RunClient();
    void HandleMessage(struct ReceivedPacket& packet);
    CommPipeReply Dispatch(struct ReceivedPacket& packet);
    bool Acknowledge(bool success, const CBuffer<unsigned char>* reply);
    void DrainAnswers();
    CommandAnswer AwaitAnswer();

    std::string m_coreId;
    bool m_serverMode;
    uint64_t m_ackTimeoutMs;
    UniqueFd m_socket;
    UniqueFd m_stopEvent; // readable once stopping
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_connected{false};
    std::atomic<ICommPipeConsumer*> m_consumer{nullptr};
    std::mutex m_dispatchMutex; // held while a command runs in its consumer
    std::mutex m_consumerMutex;
    std::condition_variable m_consumerSet;
    std::mutex m_exchangeMutex;
    uint32_t m_answersOwed = 0; // answers still to come for commands that timed out
    std::thread m_thread;
    std::thread::id m_pipeThreadId; // set once at the start; m_thread loses its id when joined
};
