#pragma once
// One browser connection of the worker, from the adopted socket to its end.
//
//   connecting --handshake--> open --Close--> closing --close handshake--> closed
//        |                      |                                           ^
//        +------ failure -------+----------- failure / abort ---------------+
//
// doHttpRead/onHttpRead read the upgrade request (30 s), doAccept/onAccept answer the
// WebSocket handshake (30 s, then 300 s idle with pings), doRead/onRead deliver each message
// to the consumer, doWrite/onWrite write one queued message at a time: every text first, then
// audio, then video (oldest time stamp first within a kind). onClosed reports the end once.
//
// Threads: the socket and the WebSocket stream are touched only on the event loop. Senders
// queue under the session's mutex and post the write; Close posts the close.
//
// Bounds: a message from the browser is at most kMaxMessageBytes (a larger one is answered with
// the close code 1009, and what the browser still sends is read and dropped, at most
// kTooBigDrainTime or kTooBigDrainBytes, so that the close frame reaches it); reading pauses while more than
// kMaxHeldMessages of its messages, or kMaxHeldBytes, are held by the consumer (meanwhile the
// session looks every kPausedPeerCheck whether the browser has reset the connection, or shut its
// side with nothing more in flight, and then ends at once, so that what it left waiting is
// dropped); a session whose
// queued outgoing bytes pass kMaxQueuedBytes is closed. An upgrade request whose
// Sec-WebSocket-Key is not 16 bytes in base64 is answered with 400.

#include "bridge/CoreSettings.h"
#include "bridge/IMediaOutlet.h"
#include "bridge/IWebSocketServerConsumer.h"
#include "bridge/PacketQueue.h"
#include "bridge/QueuedPacket.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace NsBridge {

enum ESessionState : int32_t {
    kSessionConnecting = 0,
    kSessionOpen = 1,
    kSessionClosing = 2,
    kSessionClosed = 3,
};

class CClientSession : public IMediaOutlet, public std::enable_shared_from_this<CClientSession> {
public:
    static constexpr uint64_t kMaxMessageBytes = 4 * 1024 * 1024;
    static constexpr int32_t kMaxHeldMessages = 64;
    static constexpr uint64_t kMaxHeldBytes = 8 * 1024 * 1024;
    static constexpr std::chrono::seconds kTooBigDrainTime{1};
    static constexpr uint64_t kTooBigDrainBytes = 4 * 1024 * 1024;
    static constexpr uint64_t kMaxQueuedBytes = 32 * 1024 * 1024;
    static constexpr std::chrono::milliseconds kPausedPeerCheck{250};
    static constexpr const char* kServerField = "Boost.Beast/266 websocket-server-async";

    // On the event loop, with the adopted socket.
    CClientSession(boost::asio::ip::tcp::socket socket, boost::asio::io_context& loop, uint32_t clientId,
                   IWebSocketServerConsumer* consumer, const CoreSettings& settings);
    ~CClientSession() override;

    // On the event loop: begins reading the upgrade request.
    void Start();
    // From any thread: ends the session (a close frame when it is open; with `goingAway` it
    // carries 1001 "going away", for a worker that stops).
    void Close(bool goingAway = false);
    // The session has ended (closed, or never became one).
    bool IsClosed() const { return m_state.load() == kSessionClosed; }

    // From any thread: queue one message; true when the session is open afterwards.
    bool QueueText(QueuedPacket packet);
    bool QueueMedia(uint64_t streamKey, QueuedPacket packet) override;

    bool IsPacketDropAllowed() const { return m_packetDropAllowed.load(); }
    void SetPacketDropAllowed(bool allowed);

    uint32_t GetClientId() const { return m_clientId; }
    std::string GetHostName() const;
    std::string GetIp() const;
    ESessionState GetState() const { return m_state.load(); }

private:
    using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

    void onHttpRead(boost::beast::error_code error, size_t);
    void refuseUpgrade(const boost::beast::error_code& reason);
    void doAccept();
    void onAccept(boost::beast::error_code error);
    void doResolve();
    void doRead();
    void onRead(boost::beast::error_code error, size_t length);
    void deliver(size_t length);
    void onMessageReleased(size_t length);
    bool holdsTooMuch() const;
    // While reading is paused: ends the session once the browser has gone.
    void watchPeerWhilePaused();
    // A message over the limit: the close frame with 1009, then a bounded drain, then the end.
    void closeTooBig();
    void sendTooBigClose();
    void drainAfterTooBig(uint64_t drained);
    // The three queues' bytes; under m_mutex.
    uint64_t queuedBytesLocked() const;
    // Closes the session past the cap, else makes sure a write pass is posted.
    bool afterQueued(uint64_t queuedBytes);
    void doWrite();
    void onWrite(boost::beast::error_code error, int64_t timestamp, uint32_t length);
    void doClose();
    void abort(const boost::beast::error_code& reason);
    void onClosed(const boost::beast::error_code& error);
    bool hasPendingMessages();
    void clearQueues();
    // Runs a completion on the loop; an exception ends this session only.
    template <typename Body>
    void guarded(const char* where, Body&& body);

    boost::asio::io_context& m_loop;
    boost::beast::tcp_stream m_tcp; // until the handshake, then inside m_webSocket
    std::shared_ptr<WebSocket> m_webSocket;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> m_parser;
    boost::asio::ip::tcp::endpoint m_remote;
    boost::asio::ip::tcp::resolver m_resolver;
    boost::beast::flat_buffer m_readBuffer;
    const uint32_t m_clientId;
    IWebSocketServerConsumer* const m_consumer;
    const CoreSettings m_settings;

    mutable std::mutex m_infoMutex; // guards the two texts
    std::string m_hostName;
    std::string m_ip;

    std::mutex m_mutex; // guards the three queues
    std::deque<QueuedPacket> m_textQueue;
    uint64_t m_textBytes = 0;
    CPacketQueue m_audioQueue;
    CPacketQueue m_videoQueue;
    std::atomic<bool> m_packetDropAllowed{true};
    std::atomic<bool> m_writePosted{false};
    std::atomic<bool> m_overCap{false};
    std::atomic<bool> m_goingAway{false};

    std::atomic<ESessionState> m_state{kSessionConnecting};
    std::atomic<int32_t> m_heldMessages{0};
    std::atomic<uint64_t> m_heldBytes{0};
    // Set by the loop when it stops reading for holding too much; whoever clears it resumes.
    std::atomic<bool> m_readPaused{false};

    // Event loop only.
    std::optional<QueuedPacket> m_inFlight;
    bool m_writing = false;
    bool m_tooBig = false;
    static constexpr size_t kDrainChunkBytes = 16 * 1024;
    std::unique_ptr<std::array<uint8_t, kDrainChunkBytes>> m_drainBuffer;
    bool m_closeStarted = false;
    std::optional<boost::asio::steady_timer> m_peerCheck; // made when reading first pauses
    bool m_watchingPeer = false;
    bool m_closeWhenWritten = false;
};

} // namespace NsBridge
