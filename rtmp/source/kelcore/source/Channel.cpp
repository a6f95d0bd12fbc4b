#include "ChannelImpl.h"

#include "ChannelSend.h"
#include "SubChannelImpl.h"

#include "rtmp/Chunkifier.h"
#include "rtmp/Exception.h"
#include "rtmp/LogText.h"
#include "rtmp/Logger.h"
#include "rtmp/MessageInterpreter.h"
#include "rtmp/Platform.h"
#include "rtmp/ProtocolController.h"
#include "rtmp/TransportAdaptor.h"
#include "rtmp/Watchdog.h"

#include <chrono>
#include <string_view>
#include <system_error>
#include <thread>

namespace {

const char* const kNetworkIO = "NETWORK_IO";
const char* const kHttpSession = "HTTP_SESSION";
const char* const kProtocolController = "PROTOCOL_CONTROLLER";
const char* const kChunkLayer = "CHUNK_LAYER";
const char* const kConnectionListener = "CONNECTION_LISTENER";
const char* const kHttpConnectionListener = "HTTPCONNECTION_LISTENER";
// A constant, not a std::string: the shared I/O threads may still compare event names with it
// while the process ends and its static objects are destroyed.
constexpr std::string_view kIncubatingChannel = "INCUBATING_CHANNEL";

std::shared_ptr<IInterface> layerOf(const std::shared_ptr<IProtocolStack>& stack, EProtocolComponent kind)
{
    return stack ? stack->getLayer(kind) : nullptr;
}

} // namespace

std::shared_ptr<IChannel> createChannel()
{
    return std::make_shared<Channel>();
}

Channel::Channel() : m_pMutex(Synchronizer::NewMutex()) {}

Channel::~Channel()
{
    if (m_pNetworkIO) {
        m_pNetworkIO->Disconnect(true);
    }
}

void Channel::queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id)
{
    NsCommon::answerQuery<NsCommon::Offer<IEventSource, IID_IEventSource>,
                          NsCommon::Offer<IEventObserver, IID_IEventObserver>,
                          NsCommon::Offer<IChannel, IID_IChannel>>(result, id, this);
}

std::shared_ptr<INetworkIO> Channel::networkIO()
{
    std::lock_guard<std::mutex> lock(m_ioMutex);
    return m_pNetworkIO;
}

std::shared_ptr<IPropertySheet> Channel::hostAndPort() const
{
    auto sheet = createPropertySheet();
    setPropertyValue<std::string>(sheet, PropHost, m_host);
    setPropertyValue<int>(sheet, PropPort, m_port);
    return sheet;
}

void Channel::setDrainRounds(unsigned rounds, unsigned periodMilliseconds)
{
    m_uDrainRounds = rounds;
    m_uDrainPeriodMs = periodMilliseconds;
}

void Channel::setOutputBuffer(unsigned value, int type)
{
    if (auto io = networkIO()) {
        io->SetOutputBuffer(value, type);
    }
    if (type == 0) {
        m_uOutputBufferSize = value;
    } else if (type == 1) {
        m_uSocketSendBuffer = value;
    }
}

unsigned Channel::getOutputBuffer(int type)
{
    auto io = networkIO();
    return io ? io->GetOutputBuffer(type) : 0;
}

bool Channel::setSendTimeout(int seconds)
{
    auto io = networkIO();
    return io && io->SetSendTimeout(seconds);
}

bool Channel::setKeepAlive(int seconds)
{
    auto io = networkIO();
    return io && io->SetKeepAlive(seconds);
}

void Channel::connect(std::string url, std::string bindAddress, std::string bindPort)
{
    registerRtmpProtocols();
    std::string host;
    int port = 0;
    EProtocolId protocol = ProtocolNone;
    const auto protocols = ProtocolManager::GetSupportedProtocols();
    for (EProtocolId id : *protocols) {
        auto identifier = ProtocolManager::GetProtocolIdentifier(id);
        if (identifier && identifier->identify(url, host, port)) {
            protocol = id;
            break;
        }
    }
    if (protocol == ProtocolNone) {
        SDK_ASSERT_FAILED();
        SDK_LOG(NsCommon::LogError, "[Channel]: Invalid Url");
        throw Exception(NsCommon::kErrorUrlNotAccepted);
    }
    m_host = host;
    m_port = port;

    std::shared_ptr<INetworkIO> io;
    {
        // A close on another thread either comes first, and nothing starts, or finds the
        // transport and the stack in place and stops them (the transport then fails its connect).
        std::lock_guard<std::mutex> lock(m_ioMutex);
        if (!m_bClosed) {
            io = createNetworkIO(protocol, NetworkIOStream);
            m_pNetworkIO = io;
            if (protocol == ProtocolRtmpt) {
                // The tunnelling session sits between the connection and the stack.
                m_pHttpSession = createHttpSession(IHttpSession::ClientSession);
                m_pHttpSession->SetRemoteHost(host, port);
                m_pHttpSession->SetNetworkIO(io);
            }
            setupProtocolStack(protocol, false, io);
        }
    }
    if (!io) {
        SDK_LOG(NsCommon::LogDetail, "[Channel]: Closed before its connect to %s:%d began",
                NsCommon::logText(host).c_str(), port);
        failConnection(hostAndPort());
        return;
    }
    armHandshakeLimit();
    // The transport is held here: a close meanwhile releases the channel's reference only.
    io->Connect(host, port, bindAddress, bindPort);
}

void Channel::armHandshakeLimit()
{
    std::weak_ptr<Channel> self = shared_from_this();
    Watchdog::arm(self, m_uHandshakeTimeoutMs, [self] {
        if (auto channel = self.lock()) {
            channel->handshakeExpired();
        }
    });
}

void Channel::setupProtocolStack(EProtocolId protocol, bool isServer, const std::shared_ptr<INetworkIO>& io)
{
    if (protocol == ProtocolNone) {
        SDK_ASSERT_FAILED();
        SDK_LOG(NsCommon::LogAssert, "[Channel]: Protocol not supported");
        return;
    }
    m_pProtocolStack = ProtocolManager::CreateProtocolStack(protocol, isServer);
    if (!m_pProtocolStack) {
        SDK_ASSERT_FAILED();
        SDK_LOG(NsCommon::LogAssert, "[Channel]: Failed to setup protocol stack");
        return;
    }
    auto controller = layerOf(m_pProtocolStack, ComponentController);
    auto chunkifier = layerOf(m_pProtocolStack, ComponentChunkifier);
    auto interpreter = layerOf(m_pProtocolStack, ComponentInterpreter);
    auto self = shared_from_this();

    if (protocol == ProtocolRtmpt) {
        wireTransport(m_pHttpSession, kHttpSession);
    } else {
        wireTransport(io, kNetworkIO);
    }
    // A chunk layer that refuses the peer's input asks for the connection to be closed.
    subscribeEvent(chunkifier, self, kChunkLayer, Disconnected);
    // What is still queued when the socket is gone can never leave, whoever holds the queues then.
    if (io) {
        subscribeEvent(io, layerOf(m_pProtocolStack, ComponentScheduler), "", TransportEnded);
    }

    subscribeEvent(interpreter, chunkifier, "", AllEvents);
    subscribeEvent(chunkifier, interpreter, "", AllEvents);
    subscribeEvent(interpreter, controller, "", AllEvents);
    subscribeEvent(controller, interpreter, "", AllEvents);
    // The controller learns from the chunk layer when its acknowledgement has left.
    subscribeEvent(chunkifier, controller, "", AckSent);

    auto messageInterpreter = interpreterOf(m_pProtocolStack);
    if (messageInterpreter) {
        if (auto sink = m_pDefaultMessageSink.lock()) {
            messageInterpreter->registerStream(0, sink);
        }
        messageInterpreter->setScheduler(schedulerOf(m_pProtocolStack));
    }
    if (isServer) {
        m_bConnected = true;
    }
}

template <class Transport>
void Channel::wireTransport(const std::shared_ptr<Transport>& transport, const char* name)
{
    if (!transport) {
        SDK_ASSERT_FAILED();
        return;
    }
    auto controller = layerOf(m_pProtocolStack, ComponentController);
    auto adaptor = layerOf(m_pProtocolStack, ComponentTxAdaptor);
    auto self = shared_from_this();
    subscribeEvent(transport, self, name, AllEvents);
    subscribeEvent(layerOf(m_pProtocolStack, ComponentScheduler), transport, "", DataReady);
    subscribeEvent(controller, transport, "", DataReady);
    subscribeEvent(controller, self, kProtocolController, ProtocolHandshakeDone);
    subscribeEvent(controller, self, kProtocolController, ConnectFailed);
    transport->SetBytesSink(NsCommon::queryAs<IBytesSink>(adaptor, IID_IBytesSink));
    transport->SetBytesPump(NsCommon::queryAs<IBytesPump>(adaptor, IID_IBytesPump));
}

bool Channel::send(std::shared_ptr<IMessage> message, EMessagePriority priority)
{
    return queueOnStream(m_pProtocolStack, message, 0, priority);
}

bool Channel::isClosed()
{
    return isClosedStack(m_pProtocolStack);
}

void Channel::drain(const std::shared_ptr<IMessageScheduler>& scheduler)
{
    SDK_LOG(NsCommon::LogDetail, "[Channel]: Total Message queue length %d", scheduler->getTotalPending());
    // The queue usually empties within a millisecond: it is watched closely, and the rounds only
    // bound how long a peer that does not read can hold the close.
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto limit = std::chrono::milliseconds(uint64_t{m_uDrainRounds} * m_uDrainPeriodMs);
    auto nextReport = start;
    while (m_bConnected.load() && scheduler->getTotalPending() != 0 && Clock::now() - start < limit) {
        if (Clock::now() >= nextReport) {
            SDK_LOG(NsCommon::LogDetail, "[Channel]: Clearing outgoing messages. Messages Pending: %d",
                    scheduler->getTotalPending());
            scheduler->hasPending();
            nextReport += std::chrono::milliseconds(m_uDrainPeriodMs);
        }
        Platform::Sleep(1);
    }
    SDK_LOG(NsCommon::LogDetail, "[Channel]: Outgoing messages cleared or connection no longer alive");
}

void Channel::close(bool discardMsgs)
{
    SDK_LOG(NsCommon::LogDetail, "[Channel]: Inside close with discardMsgs set to %d", discardMsgs ? 1 : 0);
    std::shared_ptr<IProtocolStack> stack;
    std::shared_ptr<IHttpSession> session;
    {
        // A connect under way on another thread starts nothing more once this is set.
        std::lock_guard<std::mutex> lock(m_ioMutex);
        m_bClosed = true;
        stack = m_pProtocolStack;
        session = m_pHttpSession;
    }
    // On an I/O thread nothing waits: what would wait is left to the transport or another thread.
    const bool onIoThread = onNetworkIOThread();
    bool discard = discardMsgs;
    const auto scheduler = schedulerOf(stack);
    if (scheduler) {
        // Once the close is asked the connection takes no message of its streams any more.
        scheduler->refuseNew();
        if (discardMsgs || (onIoThread && !m_bConnected.load())) {
            scheduler->closeQueues();
            SDK_LOG(NsCommon::LogDetail, "[Channel]: Outgoing messages discarded");
        } else if (onIoThread) {
            // The queue leaves through this very thread: the transport sends it before it closes,
            // and what it cannot send goes when the transport ends (TransportEnded).
            SDK_LOG(NsCommon::LogDetail, "[Channel]: Outgoing messages go out before the socket closes");
        } else {
            drain(scheduler);
            // What could not leave within the drain is dropped with the connection.
            discard = scheduler->getTotalPending() != 0;
        }
    }
    // Sends the close request and waits (for a bounded time) for its answer; a session that is
    // not open (never opened, lost or given up) has nobody to answer it.
    const bool sessionOpen = session && m_bConnected.load();
    if (sessionOpen && onIoThread) {
        closeSessionElsewhere(session, discard);
    } else {
        if (sessionOpen) {
            SDK_LOG(NsCommon::LogDetail, "[Channel]: Closing the session");
            session->Close();
        }
        if (auto io = takeNetworkIO()) {
            SDK_LOG(NsCommon::LogDetail, "[Channel]: Disconnecting the socket");
            io->Disconnect(discard);
        }
    }
    if (scheduler && !onIoThread) {
        // The socket is closed: what is still queued, on any stream, can no longer leave.
        scheduler->closeQueues();
    }
    SDK_LOG(NsCommon::LogDetail, "[Channel]: Closed successful");
    m_bConnected = false;
}

void Channel::dropOutgoing()
{
    std::shared_ptr<IProtocolStack> stack;
    {
        std::lock_guard<std::mutex> lock(m_ioMutex);
        stack = m_pProtocolStack;
    }
    if (auto scheduler = schedulerOf(stack)) {
        scheduler->closeQueues();
    }
}

std::shared_ptr<INetworkIO> Channel::takeNetworkIO()
{
    std::shared_ptr<INetworkIO> io;
    std::lock_guard<std::mutex> lock(m_ioMutex);
    io.swap(m_pNetworkIO);
    return io;
}

void Channel::closeSessionElsewhere(const std::shared_ptr<IHttpSession>& session, bool discard)
{
    // The answer to the close request comes back through this very I/O thread, so the request
    // and the wait for its answer run on a thread of their own, which then lets the socket go.
    auto io = takeNetworkIO();
    try {
        std::thread([session, io, discard] {
            SDK_LOG(NsCommon::LogDetail, "[Channel]: Closing the session");
            session->Close();
            if (io) {
                SDK_LOG(NsCommon::LogDetail, "[Channel]: Disconnecting the socket");
                io->Disconnect(discard);
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the socket goes at once, without the session's goodbye.
        SDK_LOG(NsCommon::LogError, "[Channel]: No thread for the session's close; the socket closes at once");
        if (io) {
            io->Disconnect(true);
        }
    }
}

void Channel::setDefaultMessageSink(std::shared_ptr<IMessageSink> sink)
{
    if (!sink) {
        SDK_ASSERT_FAILED();
    }
    m_pDefaultMessageSink = sink;
    auto interpreter = interpreterOf(m_pProtocolStack);
    if (sink && interpreter) {
        interpreter->registerStream(0, sink);
    }
}

EProtocolId Channel::getProtocolId()
{
    return m_pProtocolStack ? m_pProtocolStack->getProtocolId() : ProtocolNone;
}

std::shared_ptr<ISubChannel> Channel::createSubChannel()
{
    return std::make_shared<SubChannel>(m_pProtocolStack);
}

void Channel::setResultObserver(std::shared_ptr<IInterface>) {}

void Channel::sendUserControlEvent(std::shared_ptr<IPropertySheet> event)
{
    if (auto interpreter = interpreterOf(m_pProtocolStack)) {
        interpreter->sendUserControlEvent(0, std::move(event));
    }
}

void Channel::OnEvent(EEventId id, std::string name, std::shared_ptr<IPropertySheet> properties)
{
    if (name == kNetworkIO || name == kHttpSession) {
        onTransportEvent(id, properties);
    } else if (name == kProtocolController) {
        if (id == ProtocolHandshakeDone) {
            Handshake pending = Handshake::Pending;
            if (m_handshake.compare_exchange_strong(pending, Handshake::Done)) {
                fireEvent(ChannelConnected, nullptr);
            }
        } else if (id == ConnectFailed) {
            // The peer's handshake cannot be spoken.
            Handshake pending = Handshake::Pending;
            if (m_handshake.compare_exchange_strong(pending, Handshake::Failed)) {
                failConnection(hostAndPort());
            }
        }
    } else if (name == kChunkLayer) {
        if (id == Disconnected) {
            SDK_LOG(NsCommon::LogError, "[Channel]: Closing the connection after the peer's input was refused");
            if (auto io = networkIO()) {
                io->Disconnect(true);
            }
            // Stopped from its own reader thread, the transport reports nothing more: tell the
            // owner here (once, whoever is first).
            onTransportEvent(Disconnected, nullptr);
        }
    } else if (name == kConnectionListener || name == kHttpConnectionListener) {
        if (id == NewConnection) {
            onNewConnection(name, properties);
        } else if (id == ListenFailed || id == Listening) {
            fireEvent(id, properties);
        }
    } else if (name.rfind(kIncubatingChannel, 0) == 0) {
        if (id == ChannelConnected) {
            promote(name);
        } else if (id == Disconnected || id == ChannelConnectFailed) {
            dropIncubating(name);
        }
    }
}

void Channel::onTransportEvent(EEventId id, const std::shared_ptr<IPropertySheet>& properties)
{
    switch (id) {
    case Connected:
        if (attemptEnded()) {
            // The handshake limit failed the attempt, or the owner closed the channel, while the
            // connecting thread was on its way here: the attempt's end is told already, and
            // nothing starts on its transport.
            SDK_LOG(NsCommon::LogDetail, "[Channel]: Connected to %s:%d after the attempt ended",
                    NsCommon::logText(m_host).c_str(), m_port);
            break;
        }
        // Marked before the handshake starts: the handshake, the owner's connect command and a
        // peer that drops the connection on reading it may all pass on the I/O thread before
        // this thread is back, and that drop must find the channel connected to be reported.
        m_bConnected = true;
        if (m_bTransportDropped.load()) {
            // The socket joined its I/O loop just before this event and the peer was gone by
            // then: the loop's report came first and found nothing connected, so it is made here.
            reportDrop(properties);
            break;
        }
        if (auto controller = NsCommon::queryAs<IProtocolController>(layerOf(m_pProtocolStack, ComponentController),
                                                                     IID_IProtocolController)) {
            controller->notifyDataReady();
        }
        break;
    case ConnectFailed:
        m_handshake = Handshake::Failed;
        dropOutgoing();
        if (!m_bFailureReported.exchange(true)) {
            fireEvent(ChannelConnectFailed, properties);
        }
        break;
    case Disconnected: {
        m_bTransportDropped = true;
        Handshake pending = Handshake::Pending;
        m_handshake.compare_exchange_strong(pending, Handshake::Failed);
        // Nothing queued can reach the peer any more: its streams' bytes go back to the bound of
        // all connections, though the owner may keep the streams for a while.
        dropOutgoing();
        reportDrop(properties);
        break;
    }
    default: break;
    }
}

bool Channel::attemptEnded()
{
    std::lock_guard<std::mutex> lock(m_ioMutex);
    return m_bClosed || m_bFailureReported.load();
}

void Channel::reportDrop(const std::shared_ptr<IPropertySheet>& properties)
{
    // Whichever of the transport's two events comes second reports the drop, and only once.
    bool connected = true;
    if (m_bConnected.compare_exchange_strong(connected, false)) {
        fireEvent(Disconnected, properties);
    }
}

void Channel::handshakeExpired()
{
    Handshake pending = Handshake::Pending;
    if (!m_handshake.compare_exchange_strong(pending, Handshake::Failed)) {
        return;
    }
    SDK_LOG(NsCommon::LogError, "[Channel]: Handshake with %s:%d not completed in %u ms",
            NsCommon::logText(m_host).c_str(), m_port, m_uHandshakeTimeoutMs);
    failConnection(hostAndPort());
}

void Channel::failConnection(const std::shared_ptr<IPropertySheet>& properties)
{
    // Reported once as a failed attempt, not also as a lost connection.
    m_bConnected = false;
    dropOutgoing();
    if (!m_bFailureReported.exchange(true)) {
        fireEvent(ChannelConnectFailed, properties);
    }
    if (auto io = networkIO()) {
        io->Disconnect(true);
    }
}

void Channel::listen(EProtocolId protocol, unsigned port)
{
    registerRtmpProtocols();
    auto identifier = ProtocolManager::GetProtocolIdentifier(protocol);
    if (!identifier) {
        return;
    }
    if (port == 0) {
        auto ports = identifier->getDefaultPorts();
        port = ports && !ports->empty() ? static_cast<unsigned>(ports->front()) : 0;
    }
    auto self = shared_from_this();
    if (protocol == ProtocolRtmp) {
        m_pRtmpListener = createListener(ProtocolRtmp, ListenerStandard);
        subscribeEvent(m_pRtmpListener, self, kConnectionListener, AllEvents);
        m_pRtmpListener->Listen(port);
    }
    if (protocol == ProtocolRtmpt) {
        m_pHttpListener = createListener(ProtocolRtmpt, ListenerStandard);
        subscribeEvent(m_pHttpListener, self, kHttpConnectionListener, AllEvents);
        m_pHttpListener->Listen(port);
    }
    // RTMPS has no server side.
}

void Channel::onNewConnection(const std::string& source, const std::shared_ptr<IPropertySheet>& properties)
{
    ScopedMutexLock lock(m_pMutex);
    auto incoming = std::make_shared<Channel>();
    EProtocolId protocol = ProtocolRtmp;
    if (source == kHttpConnectionListener) {
        incoming->m_pHttpSession = getPropertyValue<std::shared_ptr<IHttpSession>>(properties, PropHttpSession);
        protocol = ProtocolRtmpt;
    } else {
        incoming->m_pNetworkIO = getPropertyValue<std::shared_ptr<INetworkIO>>(properties, PropNetworkIO);
        if (!incoming->m_pNetworkIO) {
            SDK_ASSERT_FAILED();
        }
    }
    incoming->setupProtocolStack(protocol, true, incoming->m_pNetworkIO);
    if (m_uSocketSendBuffer != 0) {
        incoming->setOutputBuffer(m_uSocketSendBuffer, 1);
    }
    if (m_uOutputBufferSize != 0) {
        incoming->setOutputBuffer(m_uOutputBufferSize, 0);
    }

    std::string key = std::string(kIncubatingChannel) + std::to_string(Platform::GetTime());
    for (unsigned extra = 1; m_incubatingChannels.count(key) != 0; ++extra) {
        key = std::string(kIncubatingChannel) + std::to_string(Platform::GetTime()) + "." + std::to_string(extra);
    }
    // A connection whose handshake fails, ends or runs out of time is let go.
    subscribeEvent(incoming, shared_from_this(), key, ChannelConnected);
    subscribeEvent(incoming, shared_from_this(), key, Disconnected);
    subscribeEvent(incoming, shared_from_this(), key, ChannelConnectFailed);
    incoming->m_uHandshakeTimeoutMs = m_uHandshakeTimeoutMs;
    incoming->armHandshakeLimit();
    m_incubatingChannels[key] = incoming;
}

void Channel::dropIncubating(const std::string& key)
{
    std::shared_ptr<Channel> channel;
    {
        ScopedMutexLock lock(m_pMutex);
        auto found = m_incubatingChannels.find(key);
        if (found == m_incubatingChannels.end()) {
            return;
        }
        channel = found->second;
        m_incubatingChannels.erase(found);
    }
    SDK_LOG(NsCommon::LogTrace, "[Channel]: Dropping an accepted connection whose handshake did not complete");
    channel->close(true);
}

void Channel::promote(const std::string& key)
{
    std::shared_ptr<Channel> channel;
    {
        // The new owner hears of the channel without the listener's lock held.
        ScopedMutexLock lock(m_pMutex);
        auto found = m_incubatingChannels.find(key);
        if (found == m_incubatingChannels.end()) {
            SDK_ASSERT_FAILED();
            return;
        }
        channel = found->second;
        m_incubatingChannels.erase(found);
    }
    auto sheet = createPropertySheet();
    setPropertyValue<std::shared_ptr<Channel>>(sheet, PropChannel, channel);
    fireEvent(ChannelConnected, sheet);
}
