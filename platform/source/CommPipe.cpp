/*
 * Runs a command channel over one end of a connected Unix sequenced-packet socket pair. Each frame
 * is an 8-byte head (command and payload length, big-endian) and the payload. A client runs a
 * reader thread: it waits for a consumer, dispatches each command to it and sends exactly one
 * acknowledgement back. Exchange sends a command and, under the exchange mutex, waits up to the
 * ack time-out for its answer; answers that come after a time-out are counted as owed and skipped
 * later. Stop raises the flag, signals the stop eventfd so that any poll returns, joins the reader
 * and closes the socket.
 */
#include "platform/CommPipe.h"

#include "PacketSocket.h"
#include "PollWait.h"

#include "platform/Waitable.h"

#include <boost/log/trivial.hpp>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <exception>

namespace {

// Used only to name commands in logs; an unknown value is logged, not rejected.
const char* commandName(uint32_t command)
{
    switch (command) {
    case kCommandUnknown:
        return "TCommCommand::kCommandUnknown";
    case kAckSuccess:
        return "TCommCommand::kAckSuccess";
    case kAckFailure:
        return "TCommCommand::kAckFailure";
    case kTransferSocket:
        return "TCommCommand::kTransferSocket";
    case kChangeLogLevel:
        return "TCommCommand::kChangeLogLevel";
    default:
        return "seriously unknown";
    }
}

bool isAcknowledgement(uint32_t command)
{
    return command == kAckSuccess || command == kAckFailure;
}

// Example: a command with a 3-byte payload gives an 11-byte frame, 4 bytes of command, 4 of length
// (3) and the payload.
CRandomAccessStream buildFrame(uint32_t command, const void* payload, uint32_t length)
{
    CRandomAccessStream frame(8 + length);
    frame.PutUInt32BE(command).PutUInt32BE(length);
    if (length > 0) {
        frame.PutBytes(payload, length);
    }
    return frame;
}

// The end at the child's fixed descriptor, when it is one; anything else there stays open.
UniqueFd inheritedEnd()
{
    if (!IsCommandPipeSocket(kCommPipeChildDescriptor)) {
        return UniqueFd();
    }
    ::fcntl(kCommPipeChildDescriptor, F_SETFD, FD_CLOEXEC);
    return UniqueFd(kCommPipeChildDescriptor);
}

} // namespace

std::optional<CommPipeEnds> MakeCommPipeEnds()
{
    int ends[2] = {-1, -1};
    // Sequenced packets keep each frame's boundaries, so one receive yields one whole frame.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        return std::nullopt;
    }
    return CommPipeEnds{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

CCommPipe::CCommPipe(const std::string& coreId, bool serverMode, uint64_t ackTimeoutMs, UniqueFd end)
    : m_coreId(coreId), m_serverMode(serverMode), m_ackTimeoutMs(ackTimeoutMs),
      m_stopEvent(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    BOOST_LOG_TRIVIAL(debug) << "Creating Communication pipeline with ID=" << m_coreId << " in "
                             << (m_serverMode ? "Server" : "Client") << " mode.";
    Start(std::move(end));
}

// A server gets no end here, so Start logs an error and the pipe stays unconnected; a client takes
// the end found at the fixed descriptor.
CCommPipe::CCommPipe(const std::string& coreId, bool serverMode, uint64_t ackTimeoutMs)
    : CCommPipe(coreId, serverMode, ackTimeoutMs, serverMode ? UniqueFd() : inheritedEnd())
{
}

CCommPipe::~CCommPipe()
{
    Stop();
}

void CCommPipe::Start(UniqueFd end)
{
    // Any failure leaves m_connected false, so every later send answers false or kNone. The logged
    // number is ENOTSOCK when an end exists (it is no command socket, or the stop eventfd failed),
    // otherwise EBADF.
    if (!end || !m_stopEvent || !IsCommandPipeSocket(end.Get())) {
        BOOST_LOG_TRIVIAL(error) << "Communication pipeline with ID=" << m_coreId << " Failed with error "
                                 << (end ? ENOTSOCK : EBADF);
        return;
    }
    m_socket = std::move(end);
    m_connected.store(true);
    BOOST_LOG_TRIVIAL(debug) << "Communication pipeline with ID=" << m_coreId << " connected";
    if (!m_serverMode) {
        // Only a client reads; m_pipeThreadId lets SetConsumer recognise a call made from inside a
        // running command.
        m_thread = std::thread([this] { RunClient(); });
        m_pipeThreadId = m_thread.get_id();
    }
}

void CCommPipe::Stop()
{
    BOOST_LOG_TRIVIAL(debug) << "Stopping Communication pipeline with ID=" << m_coreId;
    {
        // The flag is raised under the consumer mutex, so RunClient cannot miss the notify between
        // checking its condition and starting to wait.
        std::lock_guard<std::mutex> lock(m_consumerMutex);
        m_stop.store(true);
    }
    m_consumerSet.notify_all();
    // The eventfd wakes both the reader's poll and an AwaitAnswer in progress. It is never
    // drained, so it stays readable for every later poll.
    const uint64_t one = 1;
    if (m_stopEvent) {
        [[maybe_unused]] const ssize_t written = ::write(m_stopEvent.Get(), &one, sizeof one);
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
    // Taken so that the socket is not closed in the middle of a send or an exchange.
    std::lock_guard<std::mutex> exchange(m_exchangeMutex);
    m_socket.Reset();
}

void CCommPipe::SetConsumer(ICommPipeConsumer* consumer)
{
    {
        // Waits for a command that is running; the pipe thread itself (a consumer replacing
        // itself) already holds the dispatch mutex.
        std::unique_lock<std::mutex> dispatch(m_dispatchMutex, std::defer_lock);
        if (std::this_thread::get_id() != m_pipeThreadId) {
            dispatch.lock();
        }
        std::lock_guard<std::mutex> lock(m_consumerMutex);
        m_consumer.store(consumer);
    }
    m_consumerSet.notify_all();
}

void CCommPipe::RunClient()
{
    {
        std::unique_lock<std::mutex> lock(m_consumerMutex);
        // No command is read before a consumer is set (or the pipe stops); earlier commands stay
        // queued in the socket.
        m_consumerSet.wait(lock, [this] { return m_consumer.load() != nullptr || m_stop.load(); });
    }
    try {
        while (!m_stop.load()) {
            std::vector<pollfd> descriptors{{m_socket.Get(), POLLIN, 0}, {m_stopEvent.Get(), POLLIN, 0}};
            // A poll error or the stop eventfd ends the reader.
            if (PollReadable(descriptors, kWaitInfinite) < 0 || descriptors[1].revents != 0) {
                return;
            }
            ReceivedPacket packet;
            const ReceiveStatus status = ReceivePacket(m_socket.Get(), packet);
            if (status == ReceiveStatus::kClosed) {
                return; // the supervisor's end is gone
            }
            // On kNothing the loop simply polls again.
            if (status == ReceiveStatus::kMessage) {
                HandleMessage(packet);
            }
        }
    } catch (const std::exception& error) {
        BOOST_LOG_TRIVIAL(error) << "Communication pipeline with ID=" << m_coreId << " stopped reading: " << error.what();
    } catch (...) {
        BOOST_LOG_TRIVIAL(error) << "Communication pipeline with ID=" << m_coreId << " stopped reading";
    }
}

void CCommPipe::HandleMessage(ReceivedPacket& packet)
{
    // A refused or failed command is still answered, keeping answers one-to-one with commands, as
    // the sender's AwaitAnswer assumes.
    const CommPipeReply reply = Dispatch(packet);
    Acknowledge(reply.success, &reply.reply);
}

// The consumer is loaded and used under the dispatch mutex, so SetConsumer can wait until a
// running command is over before its caller lets the old consumer go.
CommPipeReply CCommPipe::Dispatch(ReceivedPacket& packet)
{
    std::lock_guard<std::mutex> dispatch(m_dispatchMutex);
    CRandomAccessStream& frame = packet.bytes;
    const uint32_t command = frame.ReadUInt32BE();
    ICommPipeConsumer* consumer = m_consumer.load();
    if (consumer == nullptr) {
        return {};
    }
    const uint32_t length = frame.ReadUInt32BE();
    BOOST_LOG_TRIVIAL(trace) << "Command received " << commandName(command) << ", payload size = " << length;
    // The declared length must equal the bytes after the head: a 20-byte frame must declare 12.
    // The size check comes before the subtraction, so it cannot wrap.
    if (packet.truncated || frame.GetSize() < 8 || length != frame.GetSize() - 8) {
        BOOST_LOG_TRIVIAL(warning) << "Communication pipeline with ID=" << m_coreId
                                   << " received a malformed frame of " << frame.GetSize() << " bytes";
        return {};
    }
    if (packet.descriptorsLost) {
        BOOST_LOG_TRIVIAL(error) << "Communication pipeline with ID=" << m_coreId
                                 << " could not take the descriptor sent with " << commandName(command)
                                 << " (its open-file limit is reached, or too many came); refusing it";
        return {};
    }
    // Only kTransferSocket may carry a descriptor; for any other command, received descriptors are
    // closed by the clear below.
    UniqueFd socket;
    if (command == kTransferSocket) {
        // Exactly one descriptor is taken; any others close with the packet.
        if (packet.descriptors.empty() || !IsConnectedStreamSocket(packet.descriptors.front().Get())) {
            BOOST_LOG_TRIVIAL(warning) << "Communication pipeline with ID=" << m_coreId
                                       << " received a socket transfer without a connected stream socket";
            return {};
        }
        socket = std::move(packet.descriptors.front());
    }
    packet.descriptors.clear();
    try {
        // The frame is passed after both head reads, so the consumer reads on from the payload.
        return consumer->OnCommand(command, frame, std::move(socket));
    } catch (const std::exception& error) {
        BOOST_LOG_TRIVIAL(error) << "Communication pipeline with ID=" << m_coreId << " command " << command
                                 << " failed: " << error.what();
    } catch (...) {
        BOOST_LOG_TRIVIAL(error) << "Communication pipeline with ID=" << m_coreId << " command " << command << " failed";
    }
    return {};
}

// Every command gets exactly one answer: a reply too large for a packet becomes an empty failure.
bool CCommPipe::Acknowledge(bool success, const CBuffer<unsigned char>* reply)
{
    // Only the unread part of the reply is sent, starting at its offset.
    const uint64_t unread = reply != nullptr && reply->data != nullptr ? reply->UnreadCount() : 0;
    // kMaxPacketSize - 8 leaves room for the 8-byte head.
    if (unread > kMaxPacketSize - 8) {
        BOOST_LOG_TRIVIAL(error) << "Communication pipeline with ID=" << m_coreId << " cannot send a reply of "
                                 << unread << " bytes; answering with a failure";
        return SendCommand(kAckFailure, nullptr, 0);
    }
    return SendCommand(success ? kAckSuccess : kAckFailure, unread > 0 ? reply->data + reply->offset : nullptr,
                       static_cast<uint32_t>(unread));
}

bool CCommPipe::SendCommand(uint32_t command, const void* payload, uint32_t length, int socketToTransfer)
{
    // An acknowledgement is sent without waiting, since answers get no answer. Any other command
    // goes through Exchange and counts as sent only when answered with kAckSuccess.
    if (isAcknowledgement(command)) {
        if (!m_connected.load() || m_stop.load() || length > kMaxPacketSize - 8) {
            return false;
        }
        const CRandomAccessStream frame = buildFrame(command, payload, length);
        std::lock_guard<std::mutex> exchange(m_exchangeMutex);
        return m_socket && SendPacket(m_socket.Get(), frame, socketToTransfer);
    }
    return Exchange(command, payload, length, socketToTransfer) == CommandAnswer::kSuccess;
}

CommandAnswer CCommPipe::Exchange(uint32_t command, const void* payload, uint32_t length, int socketToTransfer)
{
    // Acknowledgements are refused here, so they never wait for an answer of their own.
    if (!m_connected.load() || m_stop.load() || length > kMaxPacketSize - 8 || isAcknowledgement(command)) {
        return CommandAnswer::kNone;
    }
    const CRandomAccessStream frame = buildFrame(command, payload, length);
    std::lock_guard<std::mutex> exchange(m_exchangeMutex);
    if (!m_socket) {
        return CommandAnswer::kNone;
    }
    // Answers already waiting belong to earlier, timed-out commands. Taking them before the send
    // lowers m_answersOwed, and AwaitAnswer then skips fewer.
    DrainAnswers();
    if (!SendPacket(m_socket.Get(), frame, socketToTransfer)) {
        return CommandAnswer::kNone;
    }
    return AwaitAnswer();
}

// Takes what is waiting already: answers to commands that timed out.
void CCommPipe::DrainAnswers()
{
    for (;;) {
        ReceivedPacket packet;
        if (ReceivePacket(m_socket.Get(), packet) != ReceiveStatus::kMessage) {
            return;
        }
        if (m_answersOwed > 0) {
            --m_answersOwed;
        }
    }
}

// Every command is answered exactly once and in order, so the first answers owed to earlier
// commands are skipped before this command's own.
CommandAnswer CCommPipe::AwaitAnswer()
{
    // The time-out is capped one below kWaitInfinite, so even a very large setting still ends.
    const WaitDeadline deadline(static_cast<uint32_t>(std::min<uint64_t>(m_ackTimeoutMs, kWaitInfinite - 1)));
    for (;;) {
        std::vector<pollfd> descriptors{{m_socket.Get(), POLLIN, 0}, {m_stopEvent.Get(), POLLIN, 0}};
        if (PollReadable(descriptors, deadline.Remaining()) <= 0 || descriptors[1].revents != 0) {
            // On a time-out or a stop, the answer may still arrive, so it is counted as owed.
            // Example: two time-outs make m_answersOwed 2, and the next exchange skips two answers
            // before reading its own.
            ++m_answersOwed;
            return CommandAnswer::kNone;
        }
        ReceivedPacket packet;
        const ReceiveStatus status = ReceivePacket(m_socket.Get(), packet);
        // A closed peer owes nothing more, so nothing is counted.
        if (status == ReceiveStatus::kClosed) {
            return CommandAnswer::kNone;
        }
        if (status == ReceiveStatus::kNothing) {
            continue;
        }
        if (m_answersOwed > 0) {
            --m_answersOwed;
            continue;
        }
        // A packet shorter than four bytes, or one carrying any other command, counts as no
        // answer.
        const uint32_t answer = packet.bytes.GetSize() >= 4 ? packet.bytes.ReadUInt32BE() : kCommandUnknown;
        return answer == kAckSuccess   ? CommandAnswer::kSuccess
               : answer == kAckFailure ? CommandAnswer::kFailure
                                       : CommandAnswer::kNone;
    }
}
