// The WebSocket port: the listener, the accept loop and the hand-over of each accepted
// connection to the least-loaded usable worker on the "Ws Transferer" pool.

#include "supervisor/CalvaneManager.h"

#include "platform/LogSetup.h"
#include "platform/ThreadPool.h"

#include <boost/log/trivial.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr int64_t kAcceptPauseMs = 100;

std::string errorText(int error)
{
    return std::to_string(error) + " (" + std::strerror(error) + ")";
}

std::string socketNumber(const SocketHandlerPtr& socket)
{
    return Width6(static_cast<uint64_t>(std::max(socket->Get(), 0)));
}

// The system is short of descriptors or memory: accepting again at once would fail again.
bool isResourceShortage(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

} // namespace

bool CCalvaneManager::OpenListener()
{
    auto fail = [](const char* what) {
        BOOST_LOG_TRIVIAL(fatal) << what << " failed with error:" << errorText(errno);
        FlushLog();
        return false;
    };
    auto listener = std::make_shared<CSocketHandler>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    bool opened = listener->IsValid() || fail("socket");
    if (opened) {
        const int one = 1;
        if (::setsockopt(listener->Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
            fail("setsockopt");
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<uint16_t>(m_config.nWSBasePort));
        opened = (::bind(listener->Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
                  fail("bind")) &&
                 (::listen(listener->Get(), SOMAXCONN) == 0 || fail("listen"));
    }
    if (!opened) {
        BOOST_LOG_TRIVIAL(fatal) << "Cannot accept browser connections on port " << m_config.nWSBasePort
                                 << "; stopping";
        FlushLog();
        RequestStop(StopReason::kFailure);
        return false;
    }
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    m_listener = std::move(listener);
    return true;
}

void CCalvaneManager::AcceptorThread()
{
    const int listener = GetListenerDescriptor();
    ThreadPool transferers("Ws Transferer", m_config.nWsAcceptorThreadCount);
    transferers.Start();
    while (!m_stop.load()) {
        const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        const int error = errno;
        if (accepted < 0) {
            if (m_stop.load()) {
                break;
            }
            if (error != EINTR && error != ECONNABORTED) {
                BOOST_LOG_TRIVIAL(error) << "accept failed with error:" << errorText(error);
            }
            if (isResourceShortage(error)) {
                SleepUnlessStopping(kAcceptPauseMs);
            }
            continue;
        }
        auto socket = std::make_shared<CSocketHandler>(accepted);
        const int64_t acceptTime = m_clock.SteadyNanoseconds();
        if (m_enqueuedTransfers.load() >= static_cast<int32_t>(kMaxWaitingTransfers)) {
            BOOST_LOG_TRIVIAL(warning) << kMaxWaitingTransfers << " connections wait for a transfer already; closing socket ["
                                       << socketNumber(socket) << "]";
            continue;
        }
        m_enqueuedTransfers.fetch_add(1);
        transferers.Enqueue([this, socket, acceptTime] {
            TransferSocket(socket, acceptTime);
            m_enqueuedTransfers.fetch_sub(1);
        });
        if (!transferers.IsStarted()) {
            transferers.Start();
        }
    }
    transferers.Stop(); // running transfers end; queued connections are closed unsent
}

void CCalvaneManager::TransferSocket(const SocketHandlerPtr& socket, int64_t acceptNanoseconds)
{
    if (m_stop.load()) {
        BOOST_LOG_TRIVIAL(error) << "In the process of shutting down, not transferring socket";
        return;
    }
    const std::string number = socketNumber(socket);
    const CoreHandlerPtr core = ChooseCore(number);
    if (!core) {
        BOOST_LOG_TRIVIAL(error) << "All cores are at capacity of " << m_config.nMaxConnections
                                 << " connections. Rejecting incoming connection!";
        return;
    }
    const bool transferred = core->SendTransferInformation(socket);
    socket->Close(); // the worker holds its own copy now
    if (transferred) {
        const int64_t elapsed = NanosecondsToMilliseconds(m_clock.SteadyNanoseconds() - acceptNanoseconds);
        m_transferTimeTotal.fetch_add(elapsed);
        m_handledTransfers.fetch_add(1);
        BOOST_LOG_TRIVIAL(info) << "Transferred the socket [" << number << "] to core " << core->GetDescription()
                                << " in " << elapsed << "msec";
    } else {
        BOOST_LOG_TRIVIAL(info) << "Transfer of socket     [" << number << "] to core " << core->GetDescription()
                                << " failed";
    }
    FlushLog();
}

CoreHandlerPtr CCalvaneManager::ChooseCore(const std::string& socket)
{
    if (m_stop.load()) {
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> pool(m_poolMutex);
    CoreHandlerPtr choice;
    uint32_t bound = 0;
    const uint32_t maxConnections = static_cast<uint32_t>(m_config.nMaxConnections);
    if (!m_cores.empty()) {
        BOOST_LOG_TRIVIAL(debug) << "Base Core " << m_cores.front()->GetDescription() << " with connection load "
                                 << m_cores.front()->GetLoad() << " for socket [" << socket << "]";
    }
    for (const auto& core : m_cores) {
        const char* unusable = !core->IsAlive()           ? ". Its Not Alive"
                               : core->IsZombie()         ? ". Its a Zombie"
                               : !core->IsReady()         ? ". Its Not Ready"
                               : core->HasFailedTransfers() ? ". It had failed transfers"
                                                          : nullptr;
        if (unusable != nullptr) {
            BOOST_LOG_TRIVIAL(debug) << "Not trying core " << core->GetDescription() << unusable << " for socket ["
                                     << socket << "]";
            continue;
        }
        const uint32_t load = core->GetLoad();
        if ((choice && load >= bound) || load >= maxConnections) {
            BOOST_LOG_TRIVIAL(debug) << "Not trying core " << core->GetDescription() << " with connection load "
                                     << load << " for socket [" << socket << "]";
            continue;
        }
        BOOST_LOG_TRIVIAL(debug) << "Will try core " << core->GetDescription() << " with connection load " << load
                                 << " for transfer for socket [" << socket << "]";
        choice = core;
        bound = load;
    }
    if (choice) {
        BOOST_LOG_TRIVIAL(info) << "Will transfer to core " << choice->GetDescription() << " with connection load "
                                << bound << " for socket [" << socket << "]";
        choice->ReserveTransfer();
        return choice;
    }
    if (m_cores.size() >= static_cast<size_t>(m_config.nMaxCalvaneCores)) {
        return nullptr;
    }
    CoreHandlerPtr launched = LaunchNewCore();
    if (launched) {
        BOOST_LOG_TRIVIAL(warning) << "no suitable core found for new transfer. Launcher a new core for teansfter "
                                   << launched->GetDescription() << " for socket [" << socket << "]";
        launched->ReserveTransfer();
    }
    return launched;
}
