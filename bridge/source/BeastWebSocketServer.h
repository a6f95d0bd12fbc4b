#pragma once
// The worker's WebSocket server: the event loops, the client map and the adoption of the
// sockets the supervisor hands over. It also listens on its port, but only to accept and close
// at once whatever connects there: browsers come in through the hand-over only.
//
// Threads: a few event loops (kMaxLoops at most, about one for two cores), each run by one
// thread: the first by the caller of Run, the others by threads Run starts and joins. A session
// lives on one loop, handed out in turn, so its completions never run at the same time.

#include "ClientSession.h"

#include "bridge/CoreSettings.h"
#include "bridge/IBeastWebSocketServer.h"
#include "bridge/IWebSocketServerConsumer.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace NsBridge {

class CBeastWebSocketServer : public IBeastWebSocketServer {
public:
    static constexpr uint32_t kMaxLoops = 4;
    // How long a stop waits for the browsers' close handshakes.
    static constexpr int64_t kGoingAwayWaitMs = 2000;
    // Descriptors a hand-over must leave free under the open-file limit: the browsers already
    // served still need some (host-name lookups, a reconnect's new connection while the old
    // one closes, log files), and a worker with none left cannot even take the next
    // hand-over's descriptor.
    static constexpr uint64_t kSpareDescriptors = 16;
    // Kept besides for each browser without a connected RTMP connection, the new one included:
    // the socket its connect will open (one for rtmp, rtmps and rtmpt alike). Browsers come
    // faster than they connect, and those already connected hold theirs among the open ones.
    static constexpr uint64_t kRtmpDescriptorsPerBrowser = 1;

    // Pending completions refer to the server by plain pointer: it owns the loop and outlives
    // them.
    // Throws boost::system::system_error naming the step when the port cannot be opened,
    // set up, bound or listened on.
    CBeastWebSocketServer(uint16_t port, IWebSocketServerConsumer* consumer, const CoreSettings& settings);
    ~CBeastWebSocketServer() override;

    void Run() override;
    void Stop() override;
    void CloseClient(uint32_t clientId) override;
    std::pair<std::string, std::string> GetClientInfo(uint32_t clientId) override;
    bool IsPacketDropAllowed(uint32_t clientId) override;
    void SetPacketDropAllowed(uint32_t clientId, bool allowed) override;
    bool SendText(uint32_t clientId, const std::string& text, int64_t timestamp) override;
    bool SendBinary(uint32_t clientId, uint64_t streamKey, QueuedPacket frame) override;
    std::weak_ptr<IMediaOutlet> GetMediaOutlet(uint32_t clientId) override;
    bool HandleSocketTransferRequest(UniqueFd socket) override;
    bool RemoveClient(uint32_t clientId) override;
    std::vector<uint32_t> GetClientIds() override;

    // The port the listener is bound to.
    uint16_t GetPort() const;
    // How many event loops serve the sessions.
    size_t GetLoopCount() const { return m_loops.size(); }

private:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    void runLoop(boost::asio::io_context& loop);
    void joinLoopThreads();
    void closeSessionsGoingAway();
    void doAccept();
    // A socket on its way from the pipe thread to a loop. Guarded by its mutex.
    struct PendingHandOver {
        enum State { kWaiting, kAdopting, kAdopted, kFailed, kGivenUp };
        std::mutex mutex;
        std::condition_variable changed;
        State state = kWaiting;
        UniqueFd socket;
    };

    // On the loop: the socket becomes a session; false when it cannot.
    bool adopt(boost::asio::io_context& loop, UniqueFd socket, bool ipv6);
    std::shared_ptr<CClientSession> findClient(uint32_t clientId);
    // Sessions whose browser holds no connected RTMP connection (yet).
    uint64_t countBrowsersWithoutRtmp();

    IWebSocketServerConsumer* const m_consumer;
    const CoreSettings m_settings;
    std::vector<std::unique_ptr<boost::asio::io_context>> m_loops; // the first one also listens
    std::vector<WorkGuard> m_keepRunning;
    std::vector<std::thread> m_loopThreads; // Run's thread only
    std::atomic<uint32_t> m_nextLoop{0};
    boost::asio::ip::tcp::acceptor m_listener;
    bool m_startReported = false;
    std::atomic<bool> m_stopped{false};
    std::atomic<uint32_t> m_nextClientId{0};
    std::mutex m_clientsMutex;
    std::unordered_map<uint32_t, std::shared_ptr<CClientSession>> m_clients;
};

} // namespace NsBridge
