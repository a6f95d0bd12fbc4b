/*
 * Accept side shared by the concrete listeners. Listen starts a thread on acceptMain and passes it
 * a heap AcceptStart, which holds a weak listener pointer, the Shared block, the port, the
 * protocol and the log texts. acceptLoop opens the socket, moves the state from Created to
 * Listening, calls onListening, fires Listening and then hands each accepted socket to announce.
 * stopAccepting sets Closing, closes the socket, signals the wake event and joins the thread. The
 * loop re-checks the state after every accept, so a stop ends it without logging a failure.
 * Anything thrown on the thread is caught and logged by acceptMain.
 */
#include "AcceptingListener.h"

#include "../../CatchAll.h"
#include "../../EventInterfaces.h"
#include "../../posix/SocketCalls.h"
#include "../../posix/UniqueFd.h"

#include "rtmp/Exception.h"
#include "rtmp/Logger.h"

using NsCommon::LogError;

namespace {

// The highest TCP port number; Listen throws kErrorPortOutOfRange for anything above it.
constexpr unsigned kMaxPort = 65535;
// Length of the pause after a resource shortage; stopAccepting's wake.set cuts the pause short.
constexpr unsigned kShortagePauseMs = 100;

} // namespace

// Owned by the accept thread, which frees it through acceptMain's unique_ptr. The weak pointer
// keeps the thread from holding the listener alive, and `shared` keeps the socket and state alive
// after the listener has gone.
struct AcceptingListener::AcceptStart {
    std::weak_ptr<AcceptingListener> listener;
    std::shared_ptr<Shared> shared;
    unsigned port;
    EProtocolId protocol;
    // Points at the Texts object that m_texts refers to (for example a namespace-scope constant),
    // not at the reference member itself.
    const Texts* texts;
};

AcceptingListener::AcceptingListener(int listenerType, EProtocolId protocol, const Texts& texts)
    : m_listenerType(listenerType), m_protocol(protocol), m_texts(texts), m_shared(std::make_shared<Shared>())
{
}

// The state becomes Closed only after stopAccepting has returned.
AcceptingListener::~AcceptingListener()
{
    stopAccepting();
    m_shared->state.store(StateClosed);
}

void AcceptingListener::stopAccepting()
{
    // Closing is set first, so that a loop woken by the socket close or by the wake event finds
    // the state no longer Listening and returns quietly. It also makes the Created-to-Listening
    // exchange fail if the stop comes during open.
    m_shared->state.store(StateClosing);
    m_shared->socket.close();
    m_shared->wake.set();
    // Never waits for itself when released on its own accept thread.
    m_acceptThread.join();
}

void AcceptingListener::queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id)
{
    answerTransportInterface<IConnectionListener, IID_IConnectionListener>(result, id, this);
}

void AcceptingListener::Listen(unsigned port)
{
    // Listener types other than standard do nothing at all. A second call logs the port already in
    // use and keeps it.
    if (m_listenerType != ListenerStandard) {
        return;
    }
    if (port > kMaxPort) {
        throw Exception(NsCommon::kErrorPortOutOfRange);
    }
    if (m_acceptThread) {
        SDK_LOG(LogError, "%sAlready listening on port %u", m_texts.component, m_port);
        return;
    }
    m_port = port;
    // weak_from_this is empty unless the listener is owned by a shared_ptr. In that case the loop
    // fires no events and stops at the first accepted connection.
    auto* start = new AcceptStart{weak_from_this(), m_shared, port, m_protocol, &m_texts};
    m_acceptThread = OwnedThread(Platform::Threading::CreateThread(&AcceptingListener::acceptMain, start));
    if (!m_acceptThread) {
        // The thread never started, so ownership of `start` stays here and must be freed before
        // throwing.
        delete start;
        throw Exception(NsCommon::kErrorNoThread);
    }
}

unsigned AcceptingListener::acceptMain(void* argument)
{
    // Takes ownership of the start block, so it is freed on every way out, including a caught
    // exception.
    std::unique_ptr<AcceptStart> start(static_cast<AcceptStart*>(argument));
    if (const auto caught = runCatching([&start] { acceptLoop(*start); })) {
        SDK_LOG(LogError, "%sAccepting ended by %s", start->texts->component, caught->text.c_str());
    }
    return 0;
}

void AcceptingListener::fireListenerEvent(const AcceptStart& start, EEventId id)
{
    // Events are fired only while the listener still exists. The sheet carries the port as an int
    // and the protocol that was accepted on.
    auto listener = start.listener.lock();
    if (!listener) {
        return;
    }
    auto properties = createPropertySheet();
    setPropertyValue<int>(properties, PropPort, static_cast<int>(start.port));
    setPropertyValue<EProtocolId>(properties, PropAcceptedProtocol, start.protocol);
    listener->fireEvent(id, properties);
}

void AcceptingListener::logAnnounceFailure(bool sdk, int code, const std::string& text) const
{
    // SDK exceptions are logged by their code; any other exception is logged by its text.
    if (sdk) {
        SDK_LOG(LogError, "%sException %d encountered in ListenImpl()", m_texts.component, code);
    } else {
        SDK_LOG(LogError, "%s%s encountered in ListenImpl()", m_texts.component, text.c_str());
    }
}

void AcceptingListener::acceptLoop(const AcceptStart& start)
{
    Shared& shared = *start.shared;
    const Texts& texts = *start.texts;
    int error = 0;
    // OptionFailed only logs. BindFailed and ListenFailed first fire ListenFailed, then log with
    // the concrete listener's format (port, error, error text). Closed means a stop closed the
    // socket, so the thread returns without a word.
    switch (shared.socket.open(start.port, error)) {
    case ListeningSocket::Opened::Listening:
        break;
    case ListeningSocket::Opened::OptionFailed:
        SDK_LOG(LogError, "%sNot able to set up the listening socket. Error Code %d (%s)", texts.component, error,
                NsNetworkIO::errorText(error).c_str());
        return;
    case ListeningSocket::Opened::BindFailed:
        fireListenerEvent(start, ListenFailed);
        SDK_LOG(LogError, texts.bindFailed, static_cast<int>(start.port), error, NsNetworkIO::errorText(error).c_str());
        return;
    case ListeningSocket::Opened::ListenFailed:
        fireListenerEvent(start, ListenFailed);
        SDK_LOG(LogError, texts.listenFailed, static_cast<int>(start.port), error,
                NsNetworkIO::errorText(error).c_str());
        return;
    case ListeningSocket::Opened::Closed:
        return;
    }
    int expected = StateCreated;
    // The exchange fails if stopAccepting has already set Closing; the loop then ends without
    // calling onListening or firing Listening.
    if (!shared.state.compare_exchange_strong(expected, StateListening)) {
        return;
    }
    if (auto listener = start.listener.lock()) {
        // Runs before the Listening event. If it throws, acceptMain catches and logs the
        // exception, and accepting ends without Listening ever being fired.
        listener->onListening();
    }
    fireListenerEvent(start, Listening);

    for (;;) {
        // UniqueFd closes the accepted socket on every return path until release() hands it on.
        UniqueFd accepted(shared.socket.accept(error));
        // This is checked before the result is looked at, so a stop ends the loop even when accept
        // returned a socket; that socket then closes with `accepted`.
        if (shared.state.load() != StateListening) {
            return;
        }
        if (!accepted) {
            // Transient errors are logged and retried, after a pause of up to 100 ms on a resource
            // shortage. Any other error ends accepting.
            if (!isTransientAcceptError(error)) {
                SDK_LOG(LogError, "%sFailed to accept the connection. Error Code %d (%s)", texts.component, error,
                        NsNetworkIO::errorText(error).c_str());
                return;
            }
            SDK_LOG(LogError, "%sFailed to accept one connection. Error Code %d (%s)", texts.component, error,
                    NsNetworkIO::errorText(error).c_str());
            if (isResourceShortage(error)) {
                shared.wake.wait(kShortagePauseMs);
            }
            continue;
        }
        // The listener is locked once per connection; if it is gone, the loop returns and the
        // socket is closed.
        auto listener = start.listener.lock();
        if (!listener) {
            return;
        }
        listener->announce(accepted.release());
        // The listener may be released here, on this thread; the state then ends the loop.
    }
}
