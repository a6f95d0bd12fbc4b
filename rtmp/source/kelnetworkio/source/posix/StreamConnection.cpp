#include "StreamConnection.h"

#include "AddressList.h"
#include "CatchAll.h"
#include "EventInterfaces.h"
#include "IoLoopPool.h"
#include "SocketCalls.h"
#include "UniqueFd.h"

#include "rtmp/Exception.h"
#include "rtmp/LogText.h"
#include "rtmp/Logger.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/time.h>

using NsCommon::LogDetail;
using NsCommon::LogError;
using NsCommon::LogTrace;

namespace {

constexpr int kKeepAliveIntervalSeconds = 1;
constexpr int kKeepAliveProbes = 10;
// What one readiness may take from a socket before the loop serves the others.
constexpr size_t kReadBlock = 65536;
constexpr int kReadsPerReadiness = 16;

// The loops start with the process, so that the first connection finds them running.
IoLoopPool& gLoops = IoLoopPool::instance();

// The block every read on a loop thread lands in before it is copied to its exact size.
char* readBlock()
{
    thread_local std::unique_ptr<char[]> block(new char[kReadBlock]);
    return block.get();
}

} // namespace

StreamConnection::StreamConnection(const Texts& texts)
    : m_texts(texts), m_loop(gLoops.next())
{
}

StreamConnection::~StreamConnection()
{
    if (m_onLoop.exchange(false)) {
        m_loop.remove(m_socket.load());
    }
    closeSocket();
}

void StreamConnection::queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id)
{
    answerTransportInterface<INetworkIO, IID_INetworkIO>(result, id, this);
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
    if (id != DataReady) {
        return;
    }
    m_writeWanted.store(true);
    if (!m_onLoop.load()) {
        return; // the pass runs once the socket is on the loop
    }
    if (onOwnLoop()) {
        writeFromPump();
        return;
    }
    if (!m_writePosted.exchange(true)) {
        std::weak_ptr<StreamConnection> weak = shared_from_this();
        m_loop.post([weak] {
            if (auto self = weak.lock()) {
                self->m_writePosted.store(false);
                self->writeFromPump();
            }
        });
    }
}

// ---- Connect ----------------------------------------------------------------------------

void StreamConnection::Connect(std::string host, int port, std::string bindAddress, std::string bindPort)
{
    const bool firstAttempt = !m_connectAttempted.exchange(true);
    if (m_state.load() != StateCreated) {
        if (firstAttempt) {
            // Disconnected by another thread before this connect began.
            SDK_LOG(LogDetail, "%sDisconnected before connecting to %s:%d", m_texts.component,
                    NsCommon::logText(host).c_str(), port);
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
        // A Disconnect from now on cuts the attempt short (see cutConnectShort), until the socket
        // is closed or adopted.
        const AttemptInSight inSight(*this, attempt.get());
        if (!inSight) {
            break; // disconnected meanwhile: the next address is not tried either
        }
        if (local.first() && ::bind(attempt.get(), local.first()->ai_addr, local.first()->ai_addrlen) != 0) {
            lastError = errno;
            continue;
        }
        // Small requests (createStream, play) must not wait for the peer's delayed acknowledgement.
        const int on = 1;
        ::setsockopt(attempt.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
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
        if (!AdoptSocket(attempt.release()) || !startOnLoop()) {
            // Disconnected while connecting.
            closeSocket();
            fireConnectFailed(host, port);
            return;
        }
        SDK_LOG(LogTrace, "%sConnected to %s:%d", m_texts.component, NsCommon::logText(host).c_str(), port);
        fireEvent(Connected, nullptr);
        return;
    }
    if (m_state.load() != StateCreated) {
        SDK_LOG(LogDetail, "%sDisconnected while connecting to %s:%d", m_texts.component,
                NsCommon::logText(host).c_str(), port);
    } else {
        SDK_LOG(LogError, "%sEncounted error: %d while connecting to the remote server (%s)", m_texts.component,
                lastError, NsNetworkIO::errorText(lastError).c_str());
    }
    int expected = StateCreated;
    m_state.compare_exchange_strong(expected, StateClosing);
    fireConnectFailed(host, port);
}

StreamConnection::AttemptInSight::AttemptInSight(StreamConnection& connection, int socket)
    : m_connection(connection)
{
    std::lock_guard<std::mutex> lock(m_connection.m_socketMutex);
    if (m_connection.m_state.load() == StateCreated) {
        m_connection.m_connectingSocket = socket;
        m_inSight = true;
    }
}

StreamConnection::AttemptInSight::~AttemptInSight()
{
    std::lock_guard<std::mutex> lock(m_connection.m_socketMutex);
    m_connection.m_connectingSocket = -1;
}

void StreamConnection::cutConnectShort()
{
    // Wakes the connect, or the session's handshake, that waits on the socket: it fails at once.
    std::lock_guard<std::mutex> lock(m_socketMutex);
    NsNetworkIO::wakeSocket(m_connectingSocket);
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
        // Connect's attempt is over, its socket taken or refused: a Disconnect no longer cuts it
        // short, and once it is closed its number may come back as another socket.
        if (m_connectingSocket == socket) {
            m_connectingSocket = -1;
        }
        if (m_socket.load() < 0) {
            // The connection's own from now on, closed with it.
            m_socket.store(socket);
            return m_state.load() == StateCreated;
        }
    }
    // A connection owns one socket; a second one is not taken.
    SDK_LOG(LogError, "%sA socket was handed over twice; the second one is closed", m_texts.component);
    UniqueFd refused(socket);
    return false;
}

// ---- On the loop -------------------------------------------------------------------------

void StreamConnection::StartIO()
{
    startOnLoop();
}

bool StreamConnection::startOnLoop()
{
    std::lock_guard<std::mutex> lock(m_disconnectMutex);
    int expected = StateCreated;
    if (!m_state.compare_exchange_strong(expected, StateRunning)) {
        return false;
    }
    const int fd = socket();
    if (!NsNetworkIO::setNonBlocking(fd) || !m_loop.add(fd, EPOLLIN | EPOLLRDHUP, weak_from_this())) {
        const int error = errno;
        SDK_LOG(LogError, "%sThe socket could not join an I/O loop: %s", m_texts.component,
                NsNetworkIO::errorText(error).c_str());
        m_state.store(StateClosing);
        throw Exception(NsCommon::kErrorNoThread);
    }
    m_onLoop.store(true);
    // Bytes queued before the start go out now.
    std::weak_ptr<StreamConnection> weak = shared_from_this();
    m_loop.post([weak] {
        if (auto self = weak.lock(); self && self->m_writeWanted.load()) {
            self->writeFromPump();
        }
    });
    return true;
}

bool StreamConnection::onOwnLoop() const
{
    return m_loop.onLoopThread();
}

bool StreamConnection::leaveRunning()
{
    int expected = StateRunning;
    return m_state.compare_exchange_strong(expected, StateClosing);
}

void StreamConnection::onReady(uint32_t events)
{
    if (!m_onLoop.load()) {
        return;
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        receiveAll();
    }
    if (m_onLoop.load() && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
        writeFromPump();
    }
}

void StreamConnection::receiveAll()
{
    for (int round = 0; round < kReadsPerReadiness && m_onLoop.load(); ++round) {
        if (m_state.load() != StateRunning) {
            // A closing connection takes nothing more; an asked-for end waits for its bytes.
            return;
        }
        size_t received = 0;
        const Io io = receiveSome(readBlock(), kReadBlock, received);
        if (io == Io::WouldBlock) {
            return;
        }
        if (io == Io::Ended) {
            if (m_state.load() == StateRunning) {
                SDK_LOG(LogDetail, "%sConnection is closed", m_texts.inOut);
            }
            endOnLoop(End::Orderly, nullptr);
            return;
        }
        if (m_sentSinceRead) {
            // An answer to what we sent: a peer that holds its next small pieces until this one is
            // acknowledged (Nagle) must not wait for our delayed acknowledgement.
            m_sentSinceRead = false;
            NsNetworkIO::acknowledgeNow(socket());
        }
        auto sink = m_sink.lock();
        if (!sink) {
            SDK_LOG(LogError, "[Connection in/out]: Bytes sink is not alive");
            endOnLoop(End::Orderly, nullptr);
            return;
        }
        char* block = static_cast<char*>(MemoryManager::New(static_cast<unsigned>(received)));
        std::memcpy(block, readBlock(), received);
        auto bytes = IByteBuffer::Create(static_cast<unsigned>(received), block);
        if (const auto caught = runCatching([&] { sink->push(std::move(bytes)); })) {
            SDK_LOG(LogError, "%sReceiving ended by %s", m_texts.inOut, caught->text.c_str());
            endOnLoop(End::Orderly, nullptr);
            return;
        }
        if (received < kReadBlock && drainedBy(received)) {
            // The socket is empty: the loop reports it again when more arrives, without a
            // system call that would only answer "nothing".
            return;
        }
    }
}

void StreamConnection::writeFromPump()
{
    if (m_inPass) {
        m_passAgain = true;
        return;
    }
    if (!m_onLoop.load()) {
        return;
    }
    m_inPass = true;
    bool failed = false;
    const char* failure = nullptr;
    do {
        m_passAgain = false;
        m_writeWanted.store(false);
        if (!sendKeptBytes()) {
            failed = true;
            break;
        }
        if (!m_kept.empty()) {
            break; // the socket is full: the pump waits
        }
        const int state = m_state.load();
        if (state != StateRunning && !m_drainPump && (skipsPassWhenStopping() || state == StateDisconnected)) {
            break;
        }
        auto pump = m_pump.lock();
        if (!pump) {
            SDK_LOG(LogError, "%sBytes pump is not alive", m_texts.inOut);
            failure = "pump";
            break;
        }
        bool sent = false;
        if (const auto caught = runCatching([&] { sent = runWriterPass(pump); })) {
            SDK_LOG(LogError, "%sSending ended by %s", m_texts.inOut, caught->text.c_str());
            failed = true;
            break;
        }
        if (!sent) {
            failed = true;
            break;
        }
    } while (m_passAgain || m_writeWanted.load());
    m_inPass = false;
    if (failed) {
        endOnLoop(End::Failed, "Send error");
        return;
    }
    if (failure) {
        endOnLoop(End::Orderly, nullptr);
        return;
    }
    watchForWritable();
    if (m_pumpWait != 0 && m_kept.empty()) {
        fetchAgainLater(m_pumpWait);
    }
    if (m_endAsked) {
        finishAskedEnd(m_endNow);
    }
}

void StreamConnection::fetchAgainLater(unsigned milliseconds)
{
    if (m_onLoop.load()) {
        armTimer(&StreamConnection::m_fetchTimer, std::chrono::milliseconds(milliseconds),
                 &StreamConnection::writeFromPump);
    }
}

bool StreamConnection::runWriterPass(const std::shared_ptr<IBytesPump>& pump)
{
    // The batch belongs to the loop's thread; a new output size applies from the next pass.
    IOutputBatch& batch = outputBatch();
    if (const unsigned size = m_outputSize.load(); size != m_appliedOutputSize) {
        batch.setLimit(size);
        m_appliedOutputSize = size;
    }
    batch.reset();
    // Fetching stops once the socket is full, so that the bytes wait in the layers above.
    auto bytes = pump->fetch();
    while (bytes) {
        if (!batch.add(bytes)) {
            batch.reset();
            return false;
        }
        if (!m_kept.empty()) {
            break;
        }
        if (m_pump.expired()) {
            SDK_LOG(LogError, "%sBytes pump is not alive during refetch", m_texts.inOut);
            break;
        }
        bytes = pump->fetch();
    }
    m_pumpWait = bytes ? 0 : pump->fetchAgainAfter();
    m_pumpEmptied = !bytes && m_pumpWait == 0;
    return batch.flush();
}

bool StreamConnection::sendOrKeep(const iovec* segments, size_t count)
{
    size_t sent = 0;
    if (m_kept.empty()) {
        const Io io = sendSegments(segments, count, sent);
        if (io == Io::Ended) {
            return false;
        }
        if (io == Io::WouldBlock) {
            sent = 0;
        }
        m_sentSinceRead = m_sentSinceRead || sent > 0;
    }
    for (size_t i = 0; i < count; ++i) {
        const size_t length = segments[i].iov_len;
        if (sent >= length) {
            sent -= length;
            continue;
        }
        m_kept.append(static_cast<const char*>(segments[i].iov_base) + sent, length - sent);
        sent = 0;
    }
    if (!m_kept.empty() && m_lastSendProgress == IoLoop::Clock::time_point()) {
        m_lastSendProgress = IoLoop::Clock::now();
    }
    return true;
}

bool StreamConnection::sendKeptBytes()
{
    while (!m_kept.empty()) {
        size_t sent = 0;
        const Io io = sendKept(m_kept.data(), m_kept.size(), sent);
        if (io == Io::Ended) {
            return false;
        }
        if (io == Io::WouldBlock || sent == 0) {
            return true;
        }
        m_kept.erase(0, sent);
        m_sentSinceRead = true;
        m_lastSendProgress = IoLoop::Clock::now();
    }
    m_lastSendProgress = {};
    return true;
}

void StreamConnection::watchForWritable()
{
    const bool want = !m_kept.empty();
    if (want == m_watchingWritable || !m_onLoop.load()) {
        return;
    }
    m_watchingWritable = want;
    m_loop.modify(socket(), EPOLLIN | EPOLLRDHUP | (want ? EPOLLOUT : 0u));
    if (want) {
        armSendTimer();
    }
}

void StreamConnection::armSendTimer()
{
    const int seconds = m_sendTimeoutSeconds.load();
    if (seconds <= 0 || m_sendTimer != 0) {
        return;
    }
    armTimer(&StreamConnection::m_sendTimer, std::chrono::seconds(seconds), &StreamConnection::onSendTimer);
}

void StreamConnection::onSendTimer()
{
    if (m_kept.empty() || !m_onLoop.load()) {
        return;
    }
    const auto limit = std::chrono::seconds(m_sendTimeoutSeconds.load());
    if (IoLoop::Clock::now() - m_lastSendProgress >= limit) {
        endOnLoop(End::Failed, "Send error");
    } else {
        armSendTimer();
    }
}

void StreamConnection::armTimer(uint64_t StreamConnection::*timer, std::chrono::milliseconds delay,
                                void (StreamConnection::*due)())
{
    if (this->*timer != 0) {
        return; // the armed one comes first
    }
    std::weak_ptr<StreamConnection> weak = shared_from_this();
    this->*timer = m_loop.runAfter(delay, [weak, timer, due] {
        if (auto self = weak.lock()) {
            (*self).*timer = 0;
            ((*self).*due)();
        }
    });
}

void StreamConnection::endOnLoop(End how, const char* reason)
{
    if (leaveRunning()) {
        if (reason) {
            SDK_LOG(LogError, "%s%s", m_texts.inOut, reason);
        }
        fireEvent(Disconnected, nullptr);
    }
    leaveLoop();
    {
        std::lock_guard<std::mutex> lock(m_socketMutex);
        if (how == End::Orderly) {
            finishSession();
        }
        NsNetworkIO::wakeSocket(m_socket.load());
    }
    notifyDrained();
}

void StreamConnection::finishAskedEnd(bool now)
{
    if (!now && (!m_kept.empty() || (m_drainPump && !m_pumpEmptied))) {
        return; // again when the socket has taken them
    }
    m_endAsked = false;
    m_drainPump = false;
    leaveLoop();
    {
        std::lock_guard<std::mutex> lock(m_socketMutex);
        finishSession();
        NsNetworkIO::wakeSocket(m_socket.load());
    }
    notifyDrained();
}

void StreamConnection::leaveLoop()
{
    {
        // The socket is closed under this lock: the loop lets go of the descriptor before another
        // thread can close it and the number can come back as somebody else's socket.
        std::lock_guard<std::mutex> lock(m_socketMutex);
        if (m_onLoop.exchange(false)) {
            m_loop.remove(socket());
        }
    }
    for (uint64_t* timer : {&m_sendTimer, &m_fetchTimer, &m_drainTimer}) {
        if (*timer != 0) {
            m_loop.cancel(*timer);
            *timer = 0;
        }
    }
    m_kept.clear();
    if (!m_endReported) {
        m_endReported = true;
        fireEvent(TransportEnded, nullptr);
    }
    if (m_selfUntilEnd) {
        // Let go after the callback that ended the connection has returned.
        m_loop.post([last = std::move(m_selfUntilEnd)] {});
    }
}

// ---- Disconnect --------------------------------------------------------------------------

void StreamConnection::askForEndOnLoop(bool closeNow)
{
    if (!m_onLoop.load()) {
        return;
    }
    m_endAsked = true;
    m_endNow = m_endNow || closeNow;
    // The owner may let go of the connection once it has asked: the loop finishes it all the same.
    m_selfUntilEnd = shared_from_this();
    // Without closeNow what the layers above still hold goes out first, for a bounded time.
    m_drainPump = !m_endNow;
    if (m_drainPump) {
        armTimer(&StreamConnection::m_drainTimer, std::chrono::milliseconds(kDrainLimitMs),
                 &StreamConnection::onDrainLimit);
    }
    if (!m_inPass) {
        std::weak_ptr<StreamConnection> weak = shared_from_this();
        m_loop.post([weak] {
            if (auto self = weak.lock()) {
                self->writeFromPump();
            }
        });
    }
}

void StreamConnection::onDrainLimit()
{
    if (m_endAsked) {
        SDK_LOG(LogError, "%sThe writer could not send its bytes within %u ms; the connection is closed",
                m_texts.component, kDrainLimitMs);
        finishAskedEnd(true);
    }
}

bool StreamConnection::askToStop()
{
    int current = m_state.load();
    while ((current == StateCreated || current == StateRunning) &&
           !m_state.compare_exchange_weak(current, StateClosing)) {
    }
    return current == StateRunning;
}

void StreamConnection::notifyDrained()
{
    std::lock_guard<std::mutex> lock(m_drainMutex);
    m_drained = true;
    m_drainChanged.notify_all();
}

bool StreamConnection::waitForDrain(unsigned milliseconds)
{
    std::unique_lock<std::mutex> lock(m_drainMutex);
    return m_drainChanged.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return m_drained; });
}

void StreamConnection::Disconnect(bool closeNow)
{
    SDK_LOG(LogDetail, "%sInside Disconnect", m_texts.component);
    if (m_state.load() == StateDisconnected) {
        return;
    }
    if (onOwnLoop()) {
        // The loop carries the end out once this callback has returned.
        askToStop();
        askForEndOnLoop(closeNow);
        return;
    }
    if (m_onLoop.load() && IoLoopPool::instance().onLoopThread()) {
        // Another loop's thread waits for nobody either: this connection's loop carries it out,
        // even when the caller lets go of the connection meanwhile.
        askToStop();
        m_loop.post([self = shared_from_this(), closeNow] { self->askForEndOnLoop(closeNow); });
        return;
    }
    std::lock_guard<std::mutex> serial(m_disconnectMutex);
    if (m_state.load() == StateDisconnected) {
        return;
    }
    askToStop();
    cutConnectShort();
    if (m_onLoop.load()) {
        std::weak_ptr<StreamConnection> weak = shared_from_this();
        m_loop.post([weak, closeNow] {
            if (auto self = weak.lock(); self && self->m_onLoop.load()) {
                self->m_endAsked = true;
                self->m_endNow = self->m_endNow || closeNow;
                self->writeFromPump();
            }
        });
        if (!closeNow) {
            SDK_LOG(LogDetail, "%sWaiting for writer thread to close", m_texts.component);
        }
        if (!waitForDrain(kDrainLimitMs)) {
            // The peer takes no more bytes: what is still queued is dropped.
            SDK_LOG(LogError, "%sThe writer could not send its bytes within %u ms; the connection is closed",
                    m_texts.component, kDrainLimitMs);
        }
        // Whatever happened on the loop, the socket leaves it now and no readiness of it is served
        // after.
        if (m_onLoop.exchange(false)) {
            m_loop.remove(socket());
        }
        // The loop drops the timers and reports the end (TransportEnded) on its own thread; it
        // holds the connection for that, since the owner may let go as soon as this returns.
        m_loop.post([self = shared_from_this()] { self->leaveLoop(); });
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
        m_outputSize.store(value);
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
    // Sends never block; the time-out is kept by the loop's timer. The socket option is set as
    // well, so that a connection without a socket answers as before.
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
