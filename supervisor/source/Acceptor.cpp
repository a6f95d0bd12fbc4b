// The WebSocket port: the listener, the accept loop and the hand-over of each accepted
// connection to the least-loaded usable worker on the "Ws Transferer" pool.

#include "supervisor/CalvaneManager.h"

#include "platform/LogSetup.h"
#include "platform/RateLimitedLog.h"
#include "platform/ThreadPool.h"

#include <boost/log/trivial.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace NsSupervisor {

namespace {

// Pause before the next accept after a descriptor or memory shortage. A stop cuts it short.
constexpr int64_t kAcceptPauseMs = 100;

// Formats an errno value as its number followed by the C library's text for it.
std::string errorText(int error)
{
    return std::to_string(error) + " (" + std::strerror(error) + ")";
}

std::string socketNumber(const SocketHandlerPtr& socket)
{
    // A negative descriptor is shown as 0, so the log field never carries a minus sign.
    return Width6(static_cast<uint64_t>(std::max(socket->Get(), 0)));
}

// The system is short of descriptors or memory: accepting again at once would fail again.
bool isResourceShortage(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

} // namespace

// Opens a TCP listener on every IPv4 address at nWSBasePort and publishes it in m_listener under
// m_listenerMutex, where RequestStop and GetListenerDescriptor read it from other threads. A
// failure of socket, bind or listen stops the whole supervisor with StopReason::kFailure, which
// makes Run return 1.
bool CCalvaneManager::OpenListener()
{
    // Logs the failed call with errno and yields false. Each step below then reads as "call
    // succeeded || fail(name)", and a failure short-circuits the rest.
    auto fail = [](const char* what) {
        BOOST_LOG_TRIVIAL(fatal) << what << " failed with error:" << errorText(errno);
        FlushLog();
        return false;
    };
    auto listener = std::make_shared<CSocketHandler>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    bool opened = listener->IsValid() || fail("socket");
    if (opened) {
        const int one = 1;
        // SO_REUSEADDR lets a restarted supervisor bind the port while connections of an earlier
        // run are still in TIME_WAIT.
        if (::setsockopt(listener->Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
            fail("setsockopt");
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<uint16_t>(m_config.nWSBasePort));
        // bind is only tried when socket worked, and listen only when bind worked, so opened is
        // false after the first failure.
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

// Runs until m_stop, accepting each connection and queuing its hand-over on a pool of
// nWsAcceptorThreadCount threads, so a slow hand-over never holds up accept. The listener
// descriptor is read once. RequestStop shuts it down rather than closing it, which makes accept4
// fail and lets the loop see the stop.
void CCalvaneManager::AcceptorThread()
{
    const int listener = GetListenerDescriptor();
    ThreadPool transferers("Ws Transferer", m_config.nWsAcceptorThreadCount);
    transferers.Start();
    while (!m_stop.load()) {
        const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        // errno is saved at once, before any other call, logging included, can overwrite it.
        const int error = errno;
        if (accepted < 0) {
            // After RequestStop shuts the listener down, accept4 fails. That failure is the stop,
            // so it is not logged.
            if (m_stop.load()) {
                break;
            }
            // An interrupted call, or a client that gave up before the accept, is routine and
            // stays out of the log.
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
        // At most kMaxWaitingTransfers hand-overs may be queued or running at once. A connection
        // beyond that is not queued, and only rate-limited lines report it.
        if (m_enqueuedTransfers.load() >= static_cast<int32_t>(kMaxWaitingTransfers)) {
            if (m_closedUnqueued.Admit(RateLimitedLogNow())) {
                BOOST_LOG_TRIVIAL(warning)
                    << kMaxWaitingTransfers << " connections wait for a transfer already; closing socket ["
                    << socketNumber(socket) << "]";
            }
            continue;
        }
        // Counted before Enqueue so the next pass already sees this connection. The task gives the
        // count back only after its transfer has finished.
        m_enqueuedTransfers.fetch_add(1);
        // The shared pointer keeps the descriptor's handler alive until the task runs. acceptTime
        // lets the reported transfer time include the wait in the queue.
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

// Picks a worker with ChooseCore and passes it the accepted descriptor, then closes the
// supervisor's own descriptor whatever the result. Only a successful hand-over adds its time to
// m_transferTimeTotal and counts in m_handledTransfers, which the health check turns into
// avgTransferTime.
void CCalvaneManager::TransferSocket(const SocketHandlerPtr& socket, int64_t acceptNanoseconds)
{
    // Connections still queued when the stop begins are not handed to any worker.
    if (m_stop.load()) {
        BOOST_LOG_TRIVIAL(error) << "In the process of shutting down, not transferring socket";
        return;
    }
    const std::string number = socketNumber(socket);
    std::string refusal;
    const CoreHandlerPtr core = ChooseCore(number, &refusal);
    if (!core) {
        if (m_rejectedConnections.Admit(RateLimitedLogNow())) {
            BOOST_LOG_TRIVIAL(error) << refusal << " Rejecting incoming connection!";
        }
        return;
    }
    const TransferResult result = core->SendTransferInformation(socket);
    if (result != TransferResult::kTransferred) {
        // A copy may still wait in the pipe of a worker that stopped answering, and it would
        // keep the connection open with nobody serving it: the browser learns at once instead.
        socket->Shutdown();
    }
    socket->Close(); // the worker holds its own copy now
    if (result == TransferResult::kTransferred) {
        // For example, accepted at 5,000,000 ns and handed over at 17,000,000 ns adds 12 ms to the
        // total.
        const int64_t elapsed = NanosecondsToMilliseconds(m_clock.SteadyNanoseconds() - acceptNanoseconds);
        m_transferTimeTotal.fetch_add(elapsed);
        m_handledTransfers.fetch_add(1);
        BOOST_LOG_TRIVIAL(info) << "Transferred the socket [" << number << "] to core " << core->GetDescription()
                                << " in " << elapsed << "msec";
    } else if (result == TransferResult::kRefused) {
        if (m_refusedByCore.Admit(RateLimitedLogNow())) {
            BOOST_LOG_TRIVIAL(error) << "Core " << core->GetDescription() << " could not take the socket [" << number
                                     << "]. Rejecting incoming connection!";
        }
    } else {
        BOOST_LOG_TRIVIAL(info) << "Transfer of socket     [" << number << "] to core " << core->GetDescription()
                                << " failed";
    }
    FlushLog();
}

void CCalvaneManager::WriteRejectedConnectionsLine(uint64_t rejected)
{
    BOOST_LOG_TRIVIAL(error) << "Incoming connections rejected as no core could take them: " << rejected
                             << " since the last such line";
}

void CCalvaneManager::WriteRefusedByCoreLine(uint64_t refused)
{
    BOOST_LOG_TRIVIAL(error) << "Incoming connections rejected as their core could not take the socket: " << refused
                             << " since the last such line";
}

void CCalvaneManager::WriteClosedUnqueuedLine(uint64_t closed)
{
    BOOST_LOG_TRIVIAL(warning) << "Incoming connections closed as " << kMaxWaitingTransfers
                               << " wait for a transfer already: " << closed << " since the last such line";
}

namespace {

// Why each worker was passed over, for the line that refuses a connection.
struct PassedOver {
    // Usable workers whose load has reached nMaxConnections.
    uint32_t atCapacity = 0;
    uint32_t notReady = 0; // not alive, a zombie or not ready yet
    // Checked only for workers that are alive, not zombies and ready, so each worker lands in at
    // most one counter.
    uint32_t failedTransfers = 0;
    uint32_t refusing = 0;

    // Builds the refusal text, listing nonzero counters in a fixed order. Example: 4 workers with
    // 2 full, 1 not ready, 1 with failed transfers, 0 zombies, a limit of 100 connections and at
    // most 8 cores gives "No core can take the connection (2 at capacity of 100 connections, 1 not
    // ready, 1 with failed transfers, 4 cores and 0 zombies of at most 8)."
    std::string Describe(int64_t maxConnections, size_t workers, size_t zombies, int32_t maxWorkers) const
    {
        // The short form is used only when every worker was usable and full. atCapacity != 0 keeps
        // an empty pool (0 == 0) out of it.
        if (atCapacity != 0 && atCapacity == workers) {
            return "All cores are at capacity of " + std::to_string(maxConnections) + " connections.";
        }
        std::string reasons;
        auto add = [&reasons](uint32_t count, const std::string& what) {
            if (count != 0) {
                reasons += std::to_string(count) + " " + what + ", ";
            }
        };
        add(atCapacity, "at capacity of " + std::to_string(maxConnections) + " connections");
        add(notReady, "not ready");
        add(refusing, "refused a hand-over since their last report");
        add(failedTransfers, "with failed transfers");
        return "No core can take the connection (" + reasons + std::to_string(workers) + " cores and " +
               std::to_string(zombies) + " zombies of at most " + std::to_string(maxWorkers) + ").";
    }
};

} // namespace

// Under m_poolMutex, picks the usable worker with the lowest load below nMaxConnections, and ties
// keep the earlier worker. Example with a limit of 10 and loads 4, 2, 2, 10: 4 is taken, 2
// replaces it, the second 2 is not lower and 10 is full, so the second worker wins.
// ReserveTransfer is called on the result while the lock is still held.
CoreHandlerPtr CCalvaneManager::ChooseCore(const std::string& socket, std::string* refusal)
{
    if (m_stop.load()) {
        if (refusal != nullptr) {
            *refusal = "In the process of shutting down.";
        }
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> pool(m_poolMutex);
    CoreHandlerPtr choice;
    uint32_t bound = 0;
    PassedOver passedOver;
    const uint32_t maxConnections = static_cast<uint32_t>(m_config.nMaxConnections);
    if (!m_cores.empty()) {
        BOOST_LOG_TRIVIAL(debug) << "Base Core " << m_cores.front()->GetDescription() << " with connection load "
                                 << m_cores.front()->GetLoad() << " for socket [" << socket << "]";
    }
    for (const auto& core : m_cores) {
        // The order of the tests picks the counter: a dead, zombie or unready worker counts as not
        // ready even if it also had failed transfers.
        uint32_t* tally = !core->IsAlive() || core->IsZombie() || !core->IsReady() ? &passedOver.notReady
                          : core->HasFailedTransfers()                             ? &passedOver.failedTransfers
                          : core->IsRefusingTransfers()                            ? &passedOver.refusing
                                                                                   : nullptr;
        if (tally != nullptr) {
            ++*tally;
            BOOST_LOG_TRIVIAL(debug) << "Not trying core " << core->GetDescription() << " for socket [" << socket
                                     << "]: "
                                     << (tally == &passedOver.notReady ? "Its Not Ready, a Zombie or Not Alive"
                                         : tally == &passedOver.failedTransfers
                                             ? "It had failed transfers"
                                             : "It refused a transfer since its report");
            continue;
        }
        const uint32_t load = core->GetLoad();
        if (load >= maxConnections) {
            ++passedOver.atCapacity;
        }
        // A full worker is always skipped. Otherwise a worker needs a strictly lower load than the
        // current choice to replace it.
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
    // A worker is launched only when nothing usable was found and HasRoomForCore allows it. If
    // neither applies, the refusal carries the reasons and nullptr is returned.
    CoreHandlerPtr launched = HasRoomForCore() ? LaunchNewCore() : nullptr;
    if (launched) {
        BOOST_LOG_TRIVIAL(warning) << "no suitable core found for new transfer. Launcher a new core for teansfter "
                                   << launched->GetDescription() << " for socket [" << socket << "]";
        launched->ReserveTransfer();
    } else if (refusal != nullptr) {
        *refusal =
            passedOver.Describe(m_config.nMaxConnections, m_cores.size(), m_zombies.size(), m_config.nMaxCalvaneCores);
    }
    return launched;
}

} // namespace NsSupervisor
