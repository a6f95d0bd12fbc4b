#include "RtmpConnectionListener.h"

#include "../../CatchAll.h"
#include "../../EventInterfaces.h"
#include "../../posix/ConnectionIO.h"
#include "../../posix/SocketCalls.h"
#include "../../posix/UniqueFd.h"

#include "rtmp/Exception.h"
#include "rtmp/Logger.h"
#include "rtmp/NetworkIO.h"

using NsCommon::LogError;

namespace {

constexpr unsigned kMaxPort = 65535;
constexpr unsigned kShortagePauseMs = 100;

} // namespace

struct RtmpConnectionListener::AcceptStart {
    std::weak_ptr<RtmpConnectionListener> listener;
    std::shared_ptr<Shared> shared;
    unsigned port;
};

RtmpConnectionListener::RtmpConnectionListener(int listenerType)
    : m_listenerType(listenerType), m_shared(std::make_shared<Shared>())
{
}

RtmpConnectionListener::~RtmpConnectionListener()
{
    m_shared->state.store(StateClosing);
    m_shared->socket.close();
    m_shared->wake.set();
    // Never waits for itself when released on its own accept thread.
    m_acceptThread.join();
    m_shared->state.store(StateClosed);
}

void RtmpConnectionListener::queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id)
{
    answerTransportInterface<IConnectionListener>(result, id, IID_IConnectionListener, this);
}

void RtmpConnectionListener::OnEvent(EEventId, std::string, std::shared_ptr<IPropertySheet>) {}

void RtmpConnectionListener::Listen(unsigned port)
{
    if (m_listenerType != ListenerStandard) {
        return;
    }
    if (port > kMaxPort) {
        throw Exception(7);
    }
    if (m_acceptThread) {
        SDK_LOG(LogError, "[RtmpConnectionListener]: Already listening on port %u", m_port);
        return;
    }
    m_port = port;
    auto* start = new AcceptStart{weak_from_this(), m_shared, port};
    m_acceptThread = OwnedThread(Platform::Threading::CreateThread(&RtmpConnectionListener::acceptMain, start));
    if (!m_acceptThread) {
        delete start;
        throw Exception(4);
    }
}

unsigned RtmpConnectionListener::acceptMain(void* argument)
{
    std::unique_ptr<AcceptStart> start(static_cast<AcceptStart*>(argument));
    if (const auto caught = runCatching([&start] { acceptLoop(*start); })) {
        SDK_LOG(LogError, "[RtmpConnectionListener]: Accepting ended by %s", caught->text.c_str());
    }
    return 0;
}

void RtmpConnectionListener::fireListenerEvent(const AcceptStart& start, EEventId id)
{
    auto listener = start.listener.lock();
    if (!listener) {
        return;
    }
    auto properties = createPropertySheet();
    setPropertyValue<int>(properties, PropPort, static_cast<int>(start.port));
    setPropertyValue<EProtocolId>(properties, PropAcceptedProtocol, ProtocolRtmp);
    listener->fireEvent(id, properties);
}

void RtmpConnectionListener::acceptLoop(const AcceptStart& start)
{
    Shared& shared = *start.shared;
    int error = 0;
    switch (shared.socket.open(start.port, error)) {
    case ListeningSocket::Opened::Listening:
        break;
    case ListeningSocket::Opened::OptionFailed:
        SDK_LOG(LogError, "[RtmpConnectionListener]: Not able to set up the listening socket. Error Code %d (%s)",
                error, NsNetworkIO::errorText(error).c_str());
        return;
    case ListeningSocket::Opened::BindFailed:
        fireListenerEvent(start, ListenFailed);
        SDK_LOG(LogError, "[RtmpConnectionListener]: Not able to bind socket with port %d.Error Code %d (%s)",
                static_cast<int>(start.port), error, NsNetworkIO::errorText(error).c_str());
        return;
    case ListeningSocket::Opened::ListenFailed:
        fireListenerEvent(start, ListenFailed);
        SDK_LOG(LogError, "[RtmpConnectionListener]: Failed to listen on this port %d. Error Code %d (%s)",
                static_cast<int>(start.port), error, NsNetworkIO::errorText(error).c_str());
        return;
    case ListeningSocket::Opened::Closed:
        return;
    }
    int expected = StateCreated;
    if (!shared.state.compare_exchange_strong(expected, StateListening)) {
        return;
    }
    fireListenerEvent(start, Listening);

    for (;;) {
        UniqueFd accepted(shared.socket.accept(error));
        if (shared.state.load() != StateListening) {
            return;
        }
        if (!accepted) {
            if (!isTransientAcceptError(error)) {
                SDK_LOG(LogError, "[RtmpConnectionListener]: Failed to accept the connection. Error Code %d (%s)",
                        error, NsNetworkIO::errorText(error).c_str());
                return;
            }
            SDK_LOG(LogError, "[RtmpConnectionListener]: Failed to accept one connection. Error Code %d (%s)", error,
                    NsNetworkIO::errorText(error).c_str());
            if (isResourceShortage(error)) {
                shared.wake.wait(kShortagePauseMs);
            }
            continue;
        }
        auto listener = start.listener.lock();
        if (!listener) {
            return;
        }
        listener->announce(accepted.release());
        // The listener may be released here, on this thread; the state then ends the loop.
    }
}

void RtmpConnectionListener::announce(int socket)
{
    UniqueFd accepted(socket);
    std::shared_ptr<ConnectionIO> connection;
    const auto caught = runCatching([&] {
        connection = std::make_shared<ConnectionIO>();
        connection->AdoptSocket(accepted.release());
        auto properties = createPropertySheet();
        setPropertyValue<std::shared_ptr<INetworkIO>>(properties, PropNetworkIO, connection);
        fireEvent(NewConnection, properties);
        connection->StartIO();
    });
    if (!caught) {
        return;
    }
    if (caught->sdk) {
        SDK_LOG(LogError, "[RtmpConnectionListener]: Exception %d encountered in ListenImpl()", caught->code);
    } else {
        SDK_LOG(LogError, "[RtmpConnectionListener]: %s encountered in ListenImpl()", caught->text.c_str());
    }
    if (connection) {
        connection->Disconnect(false);
    }
}
