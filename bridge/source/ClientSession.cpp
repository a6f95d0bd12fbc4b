/*
 * Runs one browser WebSocket connection on the event loop: the HTTP upgrade read, the handshake, a
 * read loop that hands each message to the consumer, and a write loop fed from queues that any
 * thread fills. Every asynchronous completion captures shared_from_this, so the session lives
 * while an operation is pending. Each completion runs its body through guarded, which turns an
 * exception into an abort of this session alone. m_state only moves forward, by
 * compare-and-exchange or exchange, and onClosed is the one place that reports the end to the
 * consumer. Held incoming messages pause reading, and outgoing bytes past kMaxQueuedBytes close
 * the session.
 */
#include "ClientSession.h"

#include "bridge/ClientPeerLines.h"
#include "bridge/MediaFrame.h"
#include "bridge/SteadyClock.h"

#include "platform/LogLevel.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/log/trivial.hpp>

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace NsBridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// A read buffer that grew past this for one large message is given back afterwards.
constexpr size_t kKeptReadBufferBytes = 64 * 1024;

// Sec-WebSocket-Key must be 16 bytes in base64: 22 characters of the alphabet and "==".
bool isWebSocketKey(boost::beast::string_view key)
{
    constexpr size_t kEncodedLength = 24;
    constexpr size_t kDataCharacters = 22;
    // 16 bytes take 24 base64 characters, the last two being "=" padding, so any other length or
    // ending is refused before the alphabet is checked.
    if (key.size() != kEncodedLength || key.substr(kDataCharacters) != "==") {
        return false;
    }
    return std::all_of(key.begin(), key.begin() + kDataCharacters,
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '/'; });
}

} // namespace

CClientSession::CClientSession(tcp::socket socket, asio::io_context& loop, uint32_t clientId,
                               IWebSocketServerConsumer* consumer, const CoreSettings& settings)
    : m_loop(loop)
    , m_tcp(std::move(socket))
    , m_resolver(loop)
    , m_clientId(clientId)
    , m_consumer(consumer)
    , m_settings(settings)
{
    beast::error_code ignored;
    // The peer may already be gone; the error is ignored and m_remote then stays a default
    // endpoint.
    m_remote = m_tcp.socket().remote_endpoint(ignored);
}

CClientSession::~CClientSession()
{
    beast::error_code ignored;
    if (m_webSocket) {
        // Before the handshake m_webSocket is null and the socket still lives in m_tcp.
        beast::get_lowest_layer(*m_webSocket).socket().close(ignored);
    }
}

template <typename Body>
void CClientSession::guarded(const char* where, Body&& body)
{
    try {
        // On an exception, abort closes the socket and onClosed reports the end, which happens at
        // most once.
        body();
    } catch (const std::exception& failure) {
        BOOST_LOG_TRIVIAL(error) << "Exception in " << where << " for clientID=" << m_clientId << ": "
                                 << failure.what();
        abort(asio::error::operation_aborted);
    }
}

void CClientSession::Start()
{
    guarded("CClientSession::Start", [this] {
        // The 30 s deadline on the tcp_stream bounds the whole request read, and the limits cap
        // the header at 8 KiB and the body at 1 MiB.
        m_parser.emplace();
        m_parser->header_limit(8192);
        m_parser->body_limit(1024 * 1024);
        m_tcp.expires_after(std::chrono::seconds(30));
        http::async_read(m_tcp, m_readBuffer, *m_parser,
                         beast::bind_front_handler(&CClientSession::onHttpRead, shared_from_this()));
    });
}

void CClientSession::onHttpRead(beast::error_code error, size_t)
{
    guarded("CClientSession::onHttpRead", [&] {
        if (error) {
            BOOST_LOG_TRIVIAL(info) << "Http Read fail: clientID=" << m_clientId << " " << error.message();
            beast::error_code ignored;
            // The send side is shut before reporting, so the peer sees the end of the connection.
            m_tcp.socket().shutdown(tcp::socket::shutdown_send, ignored);
            onClosed(error);
            return;
        }
        // Close may have moved the state to closing while the request was being read; the session
        // then ends without a handshake.
        if (m_state.load() != kSessionConnecting) {
            abort(asio::error::operation_aborted);
            return;
        }
        // The handshake itself refuses what is not an upgrade (HTTP/1.0, not GET, no
        // "upgrade" token in Connection, no "websocket" token in Upgrade) with status 400.
        if (!isWebSocketKey(m_parser->get()[http::field::sec_websocket_key])) {
            refuseUpgrade(websocket::error::bad_sec_key);
            return;
        }
        doAccept();
    });
}

void CClientSession::refuseUpgrade(const beast::error_code& reason)
{
    BOOST_LOG_TRIVIAL(info) << "websocket handshake fail clientID=" << m_clientId << " " << reason.message();
    // The response sits in a shared_ptr captured by the completion, so it outlives the
    // asynchronous write; its HTTP version echoes the request's.
    auto response =
        std::make_shared<http::response<http::string_body>>(http::status::bad_request, m_parser->get().version());
    response->set(http::field::server, kServerField);
    response->keep_alive(false);
    response->body() = reason.message();
    response->prepare_payload();
    http::async_write(m_tcp, *response, [self = shared_from_this(), response, reason](beast::error_code, size_t) {
        // Whatever the write's outcome, the session ends with the handshake error as the reason.
        self->guarded("CClientSession::refuseUpgrade", [&] {
            beast::error_code ignored;
            self->m_tcp.socket().shutdown(tcp::socket::shutdown_send, ignored);
            self->onClosed(reason);
        });
    });
}

void CClientSession::doAccept()
{
    // The WebSocket timeout option takes over from here; without this the 30 s deadline from Start
    // would still cut the open session.
    m_tcp.expires_never();
    // m_tcp is moved-from after this, so abort and the destructor reach the socket through
    // m_webSocket.
    m_webSocket = std::make_shared<WebSocket>(std::move(m_tcp));
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(30);
    timeouts.idle_timeout = std::chrono::seconds(300);
    timeouts.keep_alive_pings = true;
    m_webSocket->set_option(timeouts);
    m_webSocket->set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, kServerField); }));
    // The read buffer bounds a message, not the stream: the stream would close a message that
    // is too big at once, while the browser still sends, and the browser might never see why.
    m_webSocket->read_message_max(0);
    // One byte of headroom lets a message of exactly kMaxMessageBytes fit. A larger one either
    // fills the buffer exactly or fails with buffer_overflow, and onRead catches both.
    m_readBuffer.max_size(kMaxMessageBytes + 1);
    // The request already parsed by onHttpRead is handed over, so the handshake answers it without
    // reading again.
    m_webSocket->async_accept(m_parser->release(),
                              beast::bind_front_handler(&CClientSession::onAccept, shared_from_this()));
}

void CClientSession::onAccept(beast::error_code error)
{
    guarded("CClientSession::onAccept", [&] {
        if (error) {
            BOOST_LOG_TRIVIAL(info) << "websocket handshake fail clientID=" << m_clientId << " " << error.message();
            onClosed(error);
            return;
        }
        ESessionState expected = kSessionConnecting;
        // Only connecting becomes open; if Close already moved the state to closing, the session
        // ends here.
        if (!m_state.compare_exchange_strong(expected, kSessionOpen)) {
            abort(websocket::error::no_connection);
            return;
        }
        const std::string ip = m_remote.address().to_string();
        {
            std::lock_guard<std::mutex> lock(m_infoMutex);
            m_ip = ip;
        }
        // Until the reverse lookup ends, the IP stands in for the host in the log line.
        BOOST_LOG_TRIVIAL(info) << ClientConnectedLine(ip, ip);
        m_consumer->OnClientConnected(m_clientId, std::string(), ip);
        // m_state is atomic and Close may run on another thread, so it is read again after the
        // callback.
        if (m_state.load() != kSessionOpen) {
            // The consumer closed it during the call.
            abort(websocket::error::no_connection);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Senders on other threads push into these queues, so they are configured under the
            // same mutex.
            m_audioQueue.Configure(m_settings, ip, ip);
            m_videoQueue.Configure(m_settings, ip, ip);
        }
        doResolve();
        // The handshake is done, so whatever the HTTP read left in the buffer is cleared before
        // the first message is read.
        m_readBuffer.clear();
        doRead();
    });
}

void CClientSession::doResolve()
{
    // Off the loop: the resolver runs the lookup on its own thread.
    m_resolver.async_resolve(m_remote, [self = shared_from_this()](beast::error_code error,
                                                                   tcp::resolver::results_type results) {
        self->guarded("CClientSession::onResolve", [&] {
            // A failed lookup, or a session no longer open, leaves the host name empty.
            if (error || results.empty() || self->m_state.load() != kSessionOpen) {
                return;
            }
            const std::string host = results.begin()->host_name();
            {
                std::lock_guard<std::mutex> lock(self->m_infoMutex);
                self->m_hostName = host;
            }
            BOOST_LOG_TRIVIAL(info) << ClientConnectedLine(host, self->GetIp());
            self->m_consumer->OnClientHostResolved(self->m_clientId, host);
        });
    });
}

void CClientSession::doRead()
{
    // Once a close has started, no further read is issued.
    if (m_state.load() != kSessionOpen || !m_webSocket || m_closeStarted) {
        return;
    }
    if (holdsTooMuch()) {
        m_readPaused.store(true);
        // A release in between may have seen the flag and posted the resume already.
        if (holdsTooMuch() || !m_readPaused.exchange(false)) {
            watchPeerWhilePaused();
            return;
        }
    }
    m_webSocket->async_read(m_readBuffer, beast::bind_front_handler(&CClientSession::onRead, shared_from_this()));
}

void CClientSession::onRead(beast::error_code error, size_t length)
{
    guarded("CClientSession::onRead", [&] {
        // The close already in progress reports the end, so this completion does nothing.
        if (m_closeStarted || m_state.load() == kSessionClosed) {
            return; // the close in progress reports the end
        }
        // A message of kMaxMessageBytes + 1 bytes fills the buffer exactly and completes without
        // error, so the length test catches it; larger ones fail with buffer_overflow.
        if (error == websocket::error::buffer_overflow || (!error && length > kMaxMessageBytes)) {
            closeTooBig();
            return;
        }
        if (error) {
            BOOST_LOG_TRIVIAL(info) << "Read fail for clientID=" << m_clientId << " " << error.message();
            onClosed(error);
            return;
        }
        // Empty messages are not handed to the consumer.
        if (length != 0) {
            deliver(length);
        }
        m_readBuffer.clear();
        // Capacity above 64 KiB left by one large message is given back once it has been handled.
        if (m_readBuffer.capacity() > kKeptReadBufferBytes) {
            m_readBuffer.shrink_to_fit();
        }
        doRead();
    });
}

void CClientSession::closeTooBig()
{
    BOOST_LOG_TRIVIAL(warning) << "Closing clientID=" << m_clientId << ": a message over " << kMaxMessageBytes
                               << " bytes";
    m_readBuffer.clear();
    m_readBuffer.shrink_to_fit();
    // The WebSocket stream has failed with the overflow; the close frame goes out on the
    // connection itself, after the message being written (one whole frame) has left.
    m_closeStarted = true;
    m_tooBig = true;
    clearQueues();
    // With a write in flight, onWrite sends the frame when that write completes.
    if (!m_writing) {
        sendTooBigClose();
    }
}

void CClientSession::sendTooBigClose()
{
    // A server's close frame, unmasked: FIN and opcode 8, two bytes of payload, the code 1009.
    static constexpr uint8_t kTooBigCloseFrame[] = {0x88, 0x02, 0x03, 0xF1};
    static_assert(websocket::close_code::too_big == 0x03F1);
    beast::tcp_stream& connection = m_webSocket->next_layer();
    // The deadline set once here bounds the frame's write and every drain read after it, since
    // drainAfterTooBig never resets it.
    connection.expires_after(kTooBigDrainTime);
    asio::async_write(connection, asio::buffer(kTooBigCloseFrame),
                      [self = shared_from_this()](beast::error_code error, size_t) {
                          self->guarded("CClientSession::onTooBigClose", [&] {
                              if (error) {
                                  self->abort(websocket::error::message_too_big);
                              } else {
                                  self->drainAfterTooBig(0);
                              }
                          });
                      });
}

void CClientSession::drainAfterTooBig(uint64_t drained)
{
    // What the browser still sends is read and dropped, until it closes, kTooBigDrainBytes have
    // come or kTooBigDrainTime has passed: unread bytes would make the system reset the
    // connection, and the browser could lose the close frame.
    if (drained >= kTooBigDrainBytes) {
        abort(websocket::error::message_too_big);
        return;
    }
    if (!m_drainBuffer) {
        m_drainBuffer = std::make_unique<std::array<uint8_t, kDrainChunkBytes>>();
    }
    m_webSocket->next_layer().async_read_some(
        asio::buffer(*m_drainBuffer), [self = shared_from_this(), drained](beast::error_code error, size_t length) {
            self->guarded("CClientSession::drainAfterTooBig", [&] {
                // An error here, such as the deadline, the browser's close or a reset, ends the
                // drain and the session.
                if (error) {
                    self->abort(websocket::error::message_too_big);
                } else {
                    self->drainAfterTooBig(drained + length);
                }
            });
        });
}

void CClientSession::deliver(size_t length)
{
    // The release holds only a weak_ptr, so a message the consumer keeps does not keep the session
    // alive. After the session is gone, the release just frees the stream.
    std::weak_ptr<CClientSession> weakSelf = weak_from_this();
    auto release = [weakSelf, length](CRandomAccessStream* stream) {
        delete stream;
        if (auto self = weakSelf.lock()) {
            self->onMessageReleased(length);
        }
    };
    // The narrowing to uint32_t is safe because length never exceeds kMaxMessageBytes (4 MiB) on
    // this path.
    std::shared_ptr<CRandomAccessStream> message(new CRandomAccessStream(static_cast<uint32_t>(length)), release);
    message->PutBytes(m_readBuffer.data().data(), static_cast<uint32_t>(length));
    // The counters rise before the consumer sees the message, so a release that runs at once
    // cannot bring them below zero.
    m_heldMessages.fetch_add(1);
    m_heldBytes.fetch_add(length);
    // got_binary reflects the opcode of the message just read.
    if (m_webSocket->got_binary()) {
        m_consumer->OnBinaryMessage(m_clientId, message);
    } else {
        m_consumer->OnTextMessage(m_clientId, message);
    }
}

void CClientSession::onMessageReleased(size_t length)
{
    m_heldMessages.fetch_sub(1);
    m_heldBytes.fetch_sub(length);
    // Releases may run on any thread; only the caller that wins the exchange posts doRead, which
    // then runs on the loop.
    if (!holdsTooMuch() && m_readPaused.exchange(false)) {
        asio::post(m_loop, [self = shared_from_this()] {
            self->guarded("CClientSession::resumeRead", [&] { self->doRead(); });
        });
    }
}

bool CClientSession::holdsTooMuch() const
{
    // Messages pause past the count and bytes at the count: 65 held messages pause reading but 64
    // do not, and exactly 8 MiB held pauses it.
    return m_heldMessages.load() > kMaxHeldMessages || m_heldBytes.load() >= kMaxHeldBytes;
}

void CClientSession::watchPeerWhilePaused()
{
    // One timer wait at a time; a second call while one is pending does nothing.
    if (m_watchingPeer) {
        return;
    }
    m_watchingPeer = true;
    if (!m_peerCheck) {
        m_peerCheck.emplace(m_loop);
    }
    m_peerCheck->expires_after(kPausedPeerCheck);
    m_peerCheck->async_wait([self = shared_from_this()](beast::error_code) {
        self->guarded("CClientSession::watchPeerWhilePaused", [&] {
            self->m_watchingPeer = false;
            if (!self->m_readPaused.load() || self->m_closeStarted || self->m_state.load() != kSessionOpen) {
                return;
            }
            // The unread bytes are still there after a reset or a shutdown, so only the
            // socket's state tells that the browser has gone.
            pollfd socket{beast::get_lowest_layer(*self->m_webSocket).socket().native_handle(), POLLRDHUP, 0};
            if (::poll(&socket, 1, 0) == 1) {
                // An error or hang-up counts as a reset, and a shut sending side alone counts as
                // an end of stream.
                if ((socket.revents & (POLLERR | POLLHUP)) != 0) {
                    self->abort(asio::error::connection_reset);
                    return;
                }
                if ((socket.revents & POLLRDHUP) != 0) {
                    self->abort(asio::error::eof);
                    return;
                }
            }
            self->watchPeerWhilePaused();
        });
    });
}

bool CClientSession::QueueText(QueuedPacket packet)
{
    uint64_t queuedBytes = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The deque keeps no byte count, so m_textBytes tracks it for the cap and is lowered when
        // doWrite pops.
        m_textBytes += packet.length;
        m_textQueue.push_back(std::move(packet));
        queuedBytes = queuedBytesLocked();
    }
    return afterQueued(queuedBytes);
}

bool CClientSession::QueueMedia(uint64_t streamKey, QueuedPacket packet)
{
    uint64_t queuedBytes = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Any frame type other than audio goes to the video queue.
        CPacketQueue& queue = packet.FrameType() == kMediaAudio ? m_audioQueue : m_videoQueue;
        queue.Push(streamKey, std::move(packet));
        queuedBytes = queuedBytesLocked();
    }
    return afterQueued(queuedBytes);
}

uint64_t CClientSession::queuedBytesLocked() const
{
    return m_textBytes + m_audioQueue.GetQueuedBytes() + m_videoQueue.GetQueuedBytes();
}

bool CClientSession::afterQueued(uint64_t queuedBytes)
{
    // The exchange lets only the first push over the cap log, clear the queues and post the abort.
    // With a 32 MiB cap, a push that brings the total to 32 MiB + 1 byte triggers it.
    if (queuedBytes > kMaxQueuedBytes && !m_overCap.exchange(true)) {
        BOOST_LOG_TRIVIAL(warning) << "Closing clientID=" << m_clientId << ": " << queuedBytes
                                   << " bytes wait to be sent, more than " << kMaxQueuedBytes;
        clearQueues();
        asio::post(m_loop, [self = shared_from_this()] {
            self->guarded("CClientSession::abort", [&] { self->abort(asio::error::no_buffer_space); });
        });
    }
    // Many pushes before the loop runs share one posted doWrite. The flag is cleared before
    // doWrite runs, so a push during that pass posts another.
    if (!m_writePosted.exchange(true)) {
        asio::post(m_loop, [self = shared_from_this()] {
            self->m_writePosted.store(false);
            self->guarded("CClientSession::doWrite", [&] { self->doWrite(); });
        });
    }
    // An abort posted above has not run yet, so this can still return true for a session over the
    // cap.
    return m_state.load() == kSessionOpen;
}

void CClientSession::doWrite()
{
    // What was queued before a Close still leaves, ahead of the close frame.
    const ESessionState state = m_state.load();
    // Closing with no close started still writes what was queued; closed, or a started close,
    // drops it.
    if (state != kSessionOpen && (state != kSessionClosing || m_closeStarted)) {
        clearQueues();
        return;
    }
    if (m_writing) {
        return;
    }
    bool binary = true;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_textQueue.empty()) {
            if (!m_audioQueue.IsEmpty() || !m_videoQueue.IsEmpty()) {
                BOOST_LOG_TRIVIAL(debug) << "Preferential treatment to data";
            }
            // Text always goes before any media.
            m_inFlight = std::move(m_textQueue.front());
            m_textQueue.pop_front();
            m_textBytes -= m_inFlight->length;
            binary = false;
        } else if (auto audio = m_audioQueue.PopOldest()) {
            m_inFlight = std::move(audio);
        } else if (auto video = m_videoQueue.PopOldest()) {
            m_inFlight = std::move(video);
            // The first byte of every video packet is set to kMediaVideo before it is sent.
            m_inFlight->buffer[0] = kMediaVideo;
        } else {
            return;
        }
    }
    if (!m_webSocket || !m_webSocket->is_open() || m_closeStarted) {
        return;
    }
    // Only one write is in flight at a time; m_writing stays set until onWrite.
    m_writing = true;
    m_webSocket->binary(binary);
    // The buffer stays owned by m_inFlight until the next pass replaces it, so it outlives the
    // write.
    m_webSocket->async_write(
        asio::buffer(m_inFlight->buffer.get(), m_inFlight->length),
        [self = shared_from_this(), timestamp = m_inFlight->timestamp, length = m_inFlight->length](
            beast::error_code error, size_t) { self->onWrite(error, timestamp, length); });
}

void CClientSession::onWrite(beast::error_code error, int64_t timestamp, uint32_t length)
{
    guarded("CClientSession::onWrite", [&] {
        // The delay is computed only when debug logging passes; 2,500,000 ns since the time stamp
        // logs as 2500 uSec.
        if (LogLevelPasses(boost::log::trivial::debug)) {
            BOOST_LOG_TRIVIAL(debug) << "Message In/Out delay for message size " << length << " : "
                                     << (NowNanoseconds() - timestamp) / 1000 << " uSec";
        }
        m_writing = false;
        if (m_state.load() == kSessionClosed || m_closeStarted) {
            // The too-big close frame waited for this frame to leave; it is skipped once the
            // session has ended.
            if (m_tooBig && m_state.load() != kSessionClosed) {
                sendTooBigClose();
            }
            return;
        }
        if (error) {
            BOOST_LOG_TRIVIAL(info) << "Write fail for clientID=" << m_clientId << " " << error.message();
            m_writing = true; // nothing more is written; the read side ends the session
            return;
        }
        // Either the next queued message goes out, or a deferred close now proceeds.
        if (hasPendingMessages()) {
            doWrite();
        } else if (m_closeWhenWritten) {
            doClose();
        }
    });
}

void CClientSession::Close(bool goingAway)
{
    BOOST_LOG_TRIVIAL(info) << "Connection close for client: " << m_clientId;
    if (goingAway) {
        m_goingAway.store(true);
    }
    ESessionState state = m_state.load();
    // Only connecting or open become closing. compare_exchange_weak reloads state when it fails,
    // so the loop ends once another caller has already moved it on; only the winner posts doClose.
    while (state == kSessionConnecting || state == kSessionOpen) {
        if (m_state.compare_exchange_weak(state, kSessionClosing)) {
            asio::post(m_loop, [self = shared_from_this()] {
                self->guarded("CClientSession::doClose", [&] { self->doClose(); });
            });
            return;
        }
    }
}

void CClientSession::doClose()
{
    if (m_state.load() == kSessionClosed || m_closeStarted) {
        return;
    }
    // Without an open stream there is no close handshake to make, so the socket is simply closed.
    if (!m_webSocket || !m_webSocket->is_open()) {
        // Before the handshake: no close frame.
        abort(asio::error::operation_aborted);
        return;
    }
    if (m_writing || hasPendingMessages()) {
        // onWrite calls doClose again once the queues are empty.
        m_closeWhenWritten = true; // the close frame follows what was queued
        if (!m_writing) {
            doWrite();
        }
        return;
    }
    m_closeWhenWritten = false;
    // Set before async_close so that doRead and doWrite stop issuing operations during the close
    // handshake.
    m_closeStarted = true;
    const websocket::close_reason reason =
        m_goingAway.load() ? websocket::close_reason(websocket::close_code::going_away, "going away")
                           : websocket::close_reason(websocket::close_code::none);
    m_webSocket->async_close(reason, [self = shared_from_this()](beast::error_code error) {
        self->guarded("CClientSession::onClose", [&] { self->onClosed(error); });
    });
}

void CClientSession::abort(const beast::error_code& reason)
{
    beast::error_code ignored;
    // The pending reverse lookup is cancelled so its completion finds nothing to do.
    m_resolver.cancel();
    if (m_webSocket) {
        beast::get_lowest_layer(*m_webSocket).socket().close(ignored);
    } else {
        m_tcp.socket().close(ignored);
    }
    onClosed(reason);
}

void CClientSession::onClosed(const beast::error_code& error)
{
    // The exchange makes the end report happen once, whatever path reached it first.
    if (m_state.exchange(kSessionClosed) == kSessionClosed) {
        return;
    }
    clearQueues();
    m_resolver.cancel();
    // The host name is empty if the reverse lookup never completed.
    BOOST_LOG_TRIVIAL(info) << ClientDisconnectedLine(GetHostName(), GetIp(), error.message());
    m_consumer->OnClientDisconnected(m_clientId, GetHostName(), GetIp());
}

bool CClientSession::hasPendingMessages()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_textQueue.empty() || !m_audioQueue.IsEmpty() || !m_videoQueue.IsEmpty();
}

void CClientSession::clearQueues()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_textQueue.clear();
    m_textBytes = 0;
    m_audioQueue.Clear();
    m_videoQueue.Clear();
}

void CClientSession::SetPacketDropAllowed(bool allowed)
{
    // The flag is stored outside the lock; the queues are changed under m_mutex like every other
    // queue access.
    m_packetDropAllowed.store(allowed);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_audioQueue.SetDropAllowed(allowed);
    m_videoQueue.SetDropAllowed(allowed);
}

std::string CClientSession::GetHostName() const
{
    std::lock_guard<std::mutex> lock(m_infoMutex);
    return m_hostName;
}

std::string CClientSession::GetIp() const
{
    std::lock_guard<std::mutex> lock(m_infoMutex);
    return m_ip;
}

} // namespace NsBridge
