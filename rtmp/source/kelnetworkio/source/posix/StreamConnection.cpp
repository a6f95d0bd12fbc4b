#include "StreamConnection.h"

#include "AddressList.h"
#include "CatchAll.h"
#include "EventInterfaces.h"
#include "SigpipeGuard.h"
#include "SocketCalls.h"
#include "UniqueFd.h"

#include "rtmp/Exception.h"
#include "rtmp/Logger.h"

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/time.h>

using NsCommon::LogDetail;
using NsCommon::LogError;
using NsCommon::LogTrace;

namespace {

constexpr int kKeepAliveIntervalSeconds = 1;
constexpr int kKeepAliveProbes = 10;

} // namespace

struct StreamConnection::ThreadStart {
    std::shared_ptr<StreamConnection> connection;
    bool reader;
};

StreamConnection::StreamConnection(const Texts& texts)
    : m_texts(texts), m_outputLock(Synchronizer::NewMutex())
{
    const struct {
        const OwnedEvent& event;
        const char* failure;
    } events[] = {
        {m_dataReady, "Data ready- notification object creation failed"},
        {m_activateRead, "Activate read- Notification object creation failed"},
        {m_activateWrite, "Activate write- Notification object creation failed"},
    };
    for (const auto& entry : events) {
        if (!entry.event.valid()) {
            SDK_LOG(LogError, "%s%s", m_texts.eventFailure, entry.failure);
            throw Exception(3);
        }
    }
}

StreamConnection::~StreamConnection()
{
    // Both threads have let go of the object, so nothing uses the socket any more.
    closeSocket();
}

void StreamConnection::queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id)
{
    answerTransportInterface<INetworkIO>(result, id, IID_INetworkIO, this);
}

void StreamConnection::SetBytesPump(std::weak_ptr<IBytesPump> pump)
{
    m_pump = std::move(pump);
}

void StreamConnection::SetBytesSink(std::weak_ptr<IBytesSink> sink)
{
    m_sink = std::move(sink);
}

void StreamConnection::OnEvent(EEventId id, std::string, std::shared_ptr<IPropertySheet>)
{
    if (id == DataReady) {
        m_dataReady.set();
    }
}

// ---- Connect ----------------------------------------------------------------------------

void StreamConnection::Connect(std::string host, int port, std::string bindAddress, std::string bindPort)
{
    const bool firstAttempt = !m_connectAttempted.exchange(true);
    if (m_state.load() != StateCreated) {
        if (firstAttempt) {
            // Disconnected by another thread before this connect began.
            SDK_LOG(LogDetail, "%sDisconnected before connecting to %s:%d", m_texts.component, host.c_str(), port);
            fireConnectFailed(host, port);
        } else {
            SDK_LOG(LogError, "Connection attempted again");
        }
        return;
    }
    if (!prepareConnect()) {
        int expected = StateCreated;
        m_state.compare_exchange_strong(expected, StateClosing);
        fireConnectFailed(host, port);
        return;
    }
    AddressList remote;
    if (const int result = remote.resolve(host, std::to_string(port)); result != 0) {
        SDK_LOG(LogError, "%sEncounted error: %d while getaddrinfo for remote address (%s)", m_texts.component, result,
                gai_strerror(result));
        fireConnectFailed(host, port);
        return;
    }
    AddressList local;
    if (!bindAddress.empty()) {
        if (const int result = local.resolve(bindAddress, bindPort); result != 0) {
            SDK_LOG(LogError, "%sEncounted error: %d while getaddrinfo for binding address (%s)", m_texts.component,
                    result, gai_strerror(result));
            fireConnectFailed(host, port);
            return;
        }
    }

    int lastError = 0;
    for (const addrinfo* address = remote.first(); address; address = address->ai_next) {
        UniqueFd attempt(::socket(address->ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
        if (!attempt) {
            lastError = errno;
            continue;
        }
        if (local.first() && ::bind(attempt.get(), local.first()->ai_addr, local.first()->ai_addrlen) != 0) {
            lastError = errno;
            continue;
        }
        if (const int error = NsNetworkIO::connectSocket(attempt.get(), address->ai_addr, address->ai_addrlen)) {
            lastError = error;
            continue;
        }
        if (!openSession(attempt.get(), host, lastError)) {
            continue;
        }
        if (!bindAddress.empty()) {
            SDK_LOG(LogTrace, "%sSuccessfully binded the connected socket to ip: %s and port: %s", m_texts.component,
                    bindAddress.c_str(), bindPort.c_str());
        }
        if (!AdoptSocket(attempt.release()) || !startThreads()) {
            // Disconnected while connecting.
            closeSocket();
            fireConnectFailed(host, port);
            return;
        }
        fireEvent(Connected, nullptr);
        return;
    }
    SDK_LOG(LogError, "%sEncounted error: %d while connecting to the remote server (%s)", m_texts.component, lastError,
            NsNetworkIO::errorText(lastError).c_str());
    int expected = StateCreated;
    m_state.compare_exchange_strong(expected, StateClosing);
    fireConnectFailed(host, port);
}

bool StreamConnection::openSession(int, const std::string&, int&)
{
    return true;
}

void StreamConnection::fireConnectFailed(const std::string& host, int port)
{
    auto properties = createPropertySheet();
    setPropertyValue<std::string>(properties, PropHost, host);
    setPropertyValue<int>(properties, PropPort, port);
    fireEvent(ConnectFailed, properties);
}

bool StreamConnection::AdoptSocket(int socket)
{
    {
        std::lock_guard<std::mutex> lock(m_socketMutex);
        if (m_socket.load() < 0) {
            m_socket.store(socket);
            return m_state.load() == StateCreated;
        }
    }
    // A connection owns one socket; a second one is not taken.
    SDK_LOG(LogError, "%sA socket was handed over twice; the second one is closed", m_texts.component);
    UniqueFd refused(socket);
    return false;
}

// ---- Threads -----------------------------------------------------------------------------

void StreamConnection::StartIO()
{
    startThreads();
}

bool StreamConnection::startThreads()
{
    std::lock_guard<std::mutex> lock(m_threadsMutex);
    int expected = StateCreated;
    if (!m_state.compare_exchange_strong(expected, StateRunning)) {
        return false;
    }
    const auto start = [this](bool reader) {
        auto* argument = new ThreadStart{shared_from_this(), reader};
        OwnedThread thread(Platform::Threading::CreateThread(&StreamConnection::threadMain, argument));
        if (!thread) {
            delete argument;
        }
        return thread;
    };
    m_writerThread = start(false);
    if (m_writerThread) {
        m_readerThread = start(true);
    }
    if (!m_writerThread || !m_readerThread) {
        // A writer that was made sees the state and ends at once.
        m_state.store(StateClosing);
        m_activateWrite.set();
        throw Exception(4);
    }
    m_activateRead.set();
    m_activateWrite.set();
    return true;
}

unsigned StreamConnection::threadMain(void* argument)
{
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
    // A peer that went away must not take the process with it.
    SigpipeGuard noSigpipe;
    if (start->reader) {
        start->connection->readerMain();
    } else {
        start->connection->writerMain();
    }
    return 0;
}

bool StreamConnection::onOwnThread() const
{
    const auto self = std::this_thread::get_id();
    return self == m_readerId.load() || self == m_writerId.load();
}

bool StreamConnection::leaveRunning()
{
    int expected = StateRunning;
    return m_state.compare_exchange_strong(expected, StateClosing);
}

void StreamConnection::readerMain()
{
    m_readerId.store(std::this_thread::get_id());
    m_activateRead.wait();
    if (const auto caught = runCatching([this] { receiveUntilEnd(); })) {
        SDK_LOG(LogError, "%sReceiving ended by %s", m_texts.inOut, caught->text.c_str());
    }
    endReceiving();
}

void StreamConnection::endReceiving()
{
    if (leaveRunning()) {
        fireEvent(Disconnected, nullptr);
    }
    // The writer ends too once it sees that the connection no longer runs.
    m_dataReady.set();
}

void StreamConnection::receiveUntilEnd()
{
    while (m_state.load() == StateRunning) {
        auto bytes = receive(socket());
        if (!bytes) {
            if (m_state.load() == StateRunning) {
                SDK_LOG(LogDetail, "%sConnection is closed", m_texts.inOut);
            }
            return;
        }
        if (m_sink.expired()) {
            SDK_LOG(LogError, "[Connection in/out]: Bytes sink is not alive");
            return;
        }
        auto sink = m_sink.lock();
        if (!sink) {
            SDK_LOG(LogError, "[Connection in/out]: Bytes sink not found");
            return;
        }
        sink->push(std::move(bytes));
    }
}

void StreamConnection::writerMain()
{
    m_writerId.store(std::this_thread::get_id());
    m_activateWrite.wait();
    WriterEnd end = WriterEnd::SendFailed;
    if (const auto caught = runCatching([this, &end] { end = writeUntilStopped(); })) {
        SDK_LOG(LogError, "%sSending ended by %s", m_texts.inOut, caught->text.c_str());
        end = WriterEnd::SendFailed;
    }
    if (end == WriterEnd::SendFailed) {
        if (leaveRunning()) {
            SDK_LOG(LogError, "%sSend error", m_texts.inOut);
            fireEvent(Disconnected, nullptr);
        }
    } else {
        finishSession();
    }
    // The reader wakes and ends as well.
    wakeOwnSocket();
    markWriterEnded();
}

void StreamConnection::markWriterEnded()
{
    std::lock_guard<std::mutex> lock(m_writerEndMutex);
    m_writerEnded = true;
    m_writerEndChanged.notify_all();
}

bool StreamConnection::waitForWriterEnd(unsigned milliseconds)
{
    std::unique_lock<std::mutex> lock(m_writerEndMutex);
    return m_writerEndChanged.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return m_writerEnded; });
}

StreamConnection::WriterEnd StreamConnection::writeUntilStopped()
{
    while (m_state.load() == StateRunning) {
        m_dataReady.wait();
        if (skipsPassWhenStopping() && m_state.load() != StateRunning) {
            break;
        }
        if (m_pump.expired()) {
            SDK_LOG(LogError, "%sBytes pump is not alive", m_texts.inOut);
            return WriterEnd::PumpMissing;
        }
        auto pump = m_pump.lock();
        if (!pump) {
            SDK_LOG(LogError, "%sBytes pump not found", m_texts.inOut);
            return WriterEnd::PumpMissing;
        }
        if (!runWriterPass(pump)) {
            return WriterEnd::SendFailed;
        }
    }
    return WriterEnd::Stopped;
}

bool StreamConnection::runWriterPass(const std::shared_ptr<IBytesPump>& pump)
{
    ScopedMutexLock lock(m_outputLock);
    IOutputBatch& batch = outputBatch();
    batch.reset();
    for (auto bytes = pump->fetch(); bytes;) {
        if (!batch.add(bytes)) {
            batch.reset();
            return false;
        }
        if (m_pump.expired()) {
            SDK_LOG(LogError, "%sBytes pump is not alive during refetch", m_texts.inOut);
            break;
        }
        bytes = pump->fetch();
    }
    return batch.flush();
}

// ---- Disconnect --------------------------------------------------------------------------

void StreamConnection::askToStop(bool closeNow)
{
    int current = m_state.load();
    while ((current == StateCreated || current == StateRunning) &&
           !m_state.compare_exchange_weak(current, StateClosing)) {
    }
    m_dataReady.set();
    if (closeNow) {
        wakeOwnSocket();
    }
}

void StreamConnection::wakeOwnSocket()
{
    std::lock_guard<std::mutex> lock(m_socketMutex);
    NsNetworkIO::wakeSocket(m_socket.load());
}

void StreamConnection::Disconnect(bool closeNow)
{
    SDK_LOG(LogDetail, "%sInside Disconnect", m_texts.component);
    if (m_state.load() == StateDisconnected) {
        return;
    }
    if (onOwnThread()) {
        // The threads end by themselves; whoever releases the connection last closes it.
        askToStop(closeNow);
        return;
    }
    std::lock_guard<std::mutex> joining(m_disconnectMutex);
    if (m_state.load() == StateDisconnected) {
        return;
    }
    askToStop(closeNow);
    OwnedThread writer;
    OwnedThread reader;
    {
        std::lock_guard<std::mutex> lock(m_threadsMutex);
        writer = std::move(m_writerThread);
        reader = std::move(m_readerThread);
    }
    if (writer) {
        SDK_LOG(LogDetail, "%sWaiting for writer thread to close", m_texts.component);
        if (!waitForWriterEnd(kDrainLimitMs)) {
            // The peer takes no more bytes: what is still queued is dropped.
            SDK_LOG(LogError, "%sThe writer could not send its bytes within %u ms; the connection is closed",
                    m_texts.component, kDrainLimitMs);
            wakeOwnSocket();
        }
        writer.join();
        SDK_LOG(LogDetail, "%sWriter thread closed", m_texts.component);
    }
    // The writer woke the reader when it ended; this covers a reader without a writer.
    wakeOwnSocket();
    if (reader) {
        SDK_LOG(LogDetail, "%sWaiting for reader thread to close", m_texts.component);
        reader.join();
        SDK_LOG(LogDetail, "%sReader thread closed", m_texts.component);
    }
    closeSocket();
    m_state.store(StateDisconnected);
    SDK_LOG(LogDetail, "%sOutside Disconnect", m_texts.component);
}

void StreamConnection::closeSocket()
{
    std::lock_guard<std::mutex> lock(m_socketMutex);
    if (m_socket.load() < 0) {
        return;
    }
    finishSession();
    UniqueFd(m_socket.exchange(-1));
}

// ---- Socket options ----------------------------------------------------------------------

void StreamConnection::reportBadOutputType()
{
    SDK_LOG(LogError, "[SecuredConnection in/out]: Output Buffer type not supported");
    NsCommon::assertFailed(m_texts.source, __LINE__);
}

void StreamConnection::SetOutputBuffer(unsigned value, int type)
{
    if (type == 0) {
        ScopedMutexLock lock(m_outputLock);
        m_outputSize.store(value);
        outputBatch().setLimit(value);
    } else if (type == 1) {
        const int size = static_cast<int>(value);
        std::lock_guard<std::mutex> lock(m_socketMutex);
        ::setsockopt(socket(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    } else {
        reportBadOutputType();
    }
}

unsigned StreamConnection::GetOutputBuffer(int type)
{
    if (type == 0) {
        return m_outputSize.load();
    }
    if (type == 1) {
        int size = 0;
        socklen_t length = sizeof size;
        std::lock_guard<std::mutex> lock(m_socketMutex);
        ::getsockopt(socket(), SOL_SOCKET, SO_SNDBUF, &size, &length);
        return static_cast<unsigned>(size);
    }
    reportBadOutputType();
    return 0;
}

bool StreamConnection::SetSendTimeout(int seconds)
{
    m_sendTimeoutSeconds.store(seconds);
    const timeval timeout{seconds, 0};
    std::lock_guard<std::mutex> lock(m_socketMutex);
    if (::setsockopt(socket(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
        const int error = errno;
        SDK_LOG(LogError, "%sEncounted error: %d while setting send timeout (%s)", m_texts.component, error,
                NsNetworkIO::errorText(error).c_str());
        return false;
    }
    return true;
}

int StreamConnection::sendTimeoutMs() const
{
    const int seconds = m_sendTimeoutSeconds.load();
    return seconds > 0 ? seconds * 1000 : -1;
}

bool StreamConnection::SetKeepAlive(int seconds)
{
    const int on = 1;
    const int interval = kKeepAliveIntervalSeconds;
    const int probes = kKeepAliveProbes;
    std::lock_guard<std::mutex> lock(m_socketMutex);
    const int fd = socket();
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0) {
        const int error = errno;
        SDK_LOG(LogError, "%sEncounted error: %d while setting keepalive timeout (%s)", m_texts.component, error,
                NsNetworkIO::errorText(error).c_str());
        return false;
    }
    return true;
}
