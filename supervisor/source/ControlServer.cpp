// Each connection: read the header (doReadHeader/onReadHeader), check host and verb, read
// the body when there is one (doContinue when the client waits for leave, then
// doReadBody/onReadBody), run the handler, write the answer
// (doWrite/onWrite), then half-close and read what the client still sends until it closes
// (doDrain/onDrain), so that an answer given before the whole request was read is not lost
// to a reset.

#include "supervisor/ControlServer.h"

#include "supervisor/ControlQuery.h"
#include "supervisor/SystemQueries.h"

#include "platform/LogText.h"
#include "platform/RateLimitedLog.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/log/trivial.hpp>

#include <algorithm>
#include <array>
#include <chrono>

namespace NsSupervisor {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Time limits per phase. Reading the header, reading the body, each write (the 100 Continue line
// too) and each drain read restart the stream's deadline.
constexpr std::chrono::seconds kHeaderTime{10};
constexpr std::chrono::seconds kBodyTime{50};
constexpr std::chrono::seconds kWriteTime{30};
constexpr std::chrono::seconds kDrainTime{2};
constexpr std::chrono::milliseconds kAcceptPause{100};
// After the answer, at most this many further bytes are read and discarded before closing. The
// read buffer may grow to twice the header limit.
constexpr size_t kDrainLimit = 64 * 1024;
constexpr size_t kReadBufferLimit = 2 * CControlServer::kHeaderLimit;

// Builds an answer with only a status and a reason. The body stays unset, so doWrite sends it
// empty.
ControlResponse refusal(unsigned status, std::string reason)
{
    ControlResponse response;
    response.status = status;
    response.reason = std::move(reason);
    return response;
}

// Writes one warning carrying the count of idle closings it is given.
void logIdleClosings(uint64_t closed)
{
    BOOST_LOG_TRIVIAL(warning) << "Control interface: " << CControlServer::kMaxConnections
                               << " connections are open; closed the one idle longest to serve a new one (" << closed
                               << " since the last such line)";
}

} // namespace

// Accepts a Host value only when its name matches one of the names, ignoring case, and any port
// after the last ':' equals the listening port as plain decimal text. Example with port 8080:
// "LocalHost:8080" and "localhost" pass, while "localhost:80", "localhost:08080", ":8080" and an
// absent header (empty text) fail.
bool IsServedHost(std::string_view host, const std::vector<std::string>& names, uint16_t port)
{
    const size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
        const std::string_view portText = host.substr(colon + 1);
        if (portText != std::to_string(port)) {
            return false;
        }
        host = host.substr(0, colon);
    }
    if (host.empty()) {
        return false;
    }
    for (const auto& name : names) {
        if (EqualsCaseless(host, name)) {
            return true;
        }
    }
    return false;
}

// Collects "localhost", the fully qualified name, the host name and every IPv4 address. Empty
// names are skipped, and the first of each exact duplicate is kept, in this order.
std::vector<std::string> ControlHostNames()
{
    std::vector<std::string> names{"localhost"};
    for (const std::string& name : {GetFullyQualifiedName(), GetHostName()}) {
        if (!name.empty()) {
            names.push_back(name);
        }
    }
    for (const std::string& address : GetIPv4Addresses()) {
        names.push_back(address);
    }
    // The fully qualified name is often the host name itself: each name once.
    std::vector<std::string> distinct;
    for (const auto& name : names) {
        if (std::find(distinct.begin(), distinct.end(), name) == distinct.end()) {
            distinct.push_back(name);
        }
    }
    return distinct;
}

// Shared by the server and all its sessions. The io context runs on the thread that calls Serve,
// and the work guard keeps run from returning when nothing is pending.
struct CControlServer::State {
    explicit State(Handler handlerIn) : handler(std::move(handlerIn)) {}

    void doAccept();
    void onAccept(const beast::error_code& error, tcp::socket socket);
    // At the limit: closes the connection that has waited longest since its last step.
    void closeIdlestSession();

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    tcp::acceptor acceptor{io};
    asio::steady_timer acceptPause{io};
    Handler handler;
    std::vector<std::string> hostNames;
    uint16_t port = 0;
    bool listening = false;
    // Atomic because the destructor and Stop set it while the serving thread reads it.
    std::atomic<bool> stopping{false};
    // Weak pointers: each session is kept alive by its pending handlers, and this list is only
    // used to count and close them.
    std::vector<std::weak_ptr<Session>> sessions; // on the serving thread only
    CRateLimitedLog idleClosings{&logIdleClosings};
};

// One per accepted connection. Each asynchronous step captures shared_from_this, so the session
// lives until a handler returns without starting another.
class CControlServer::Session : public std::enable_shared_from_this<Session> {
public:
    // The peer address is read before the socket moves into the stream. m_buffer is given a
    // maximum size, so reading cannot grow it beyond twice the header limit.
    Session(tcp::socket socket, State& state)
        : m_sourceAddress(sourceAddressOf(socket)),
          m_stream(std::move(socket)),
          m_buffer(kReadBufferLimit),
          m_state(state)
    {
        m_parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
        m_parser.body_limit(kBodyLimit);
    }

    void Start() { doReadHeader(); }

    // When the connection last took a step: accepted, request read, answer sent.
    std::chrono::steady_clock::time_point LastStep() const { return m_lastStep; }

    // Closing the socket makes the pending read or write finish with an error, which ends the
    // chain of steps.
    void close()
    {
        beast::error_code ignored;
        m_stream.socket().close(ignored);
    }

private:
    static std::string sourceAddressOf(const tcp::socket& socket)
    {
        beast::error_code error;
        const auto peer = socket.remote_endpoint(error);
        // Gives an empty address when the peer's endpoint cannot be read.
        return error ? std::string() : peer.address().to_string();
    }

    void step() { m_lastStep = std::chrono::steady_clock::now(); }

    void doReadHeader()
    {
        m_stream.expires_after(kHeaderTime);
        http::async_read_header(m_stream, m_buffer, m_parser,
                                [self = shared_from_this()](beast::error_code error, size_t) {
                                    self->onReadHeader(error);
                                });
    }

    void onReadHeader(const beast::error_code& error)
    {
        if (error) {
            refuseOrClose(error);
            return;
        }
        step();
        const auto& request = m_parser.get();
        // The host check comes first, so a request naming another host is refused before its verb
        // or body is looked at.
        const auto host = request.find(http::field::host);
        const std::string_view hostText = host == request.end()
                                              ? std::string_view()
                                              : std::string_view(host->value().data(), host->value().size());
        if (!IsServedHost(hostText, m_state.hostNames, m_state.port)) {
            doWrite(refusal(400, "Bad Request"));
            return;
        }
        if (request.method() != http::verb::get && request.method() != http::verb::post) {
            ControlResponse response = refusal(405, "Method Not Allowed");
            response.headers.emplace_back("Allow", "GET, POST");
            doWrite(std::move(response));
            return;
        }
        // A request without a body is complete after its header, so answering at once skips the
        // body read.
        if (m_parser.is_done()) {
            answer();
            return;
        }
        // The interim line is sent only when the client asked for 100-continue; otherwise the body
        // is read straight away.
        const auto expect = request.find(http::field::expect);
        if (expect != request.end() && EqualsCaseless(std::string_view(expect->value().data(), expect->value().size()),
                                                      "100-continue")) {
            doContinue();
            return;
        }
        doReadBody();
    }

    // The client waits for leave to send its body.
    void doContinue()
    {
        // Written as raw bytes outside the parser and the response object, so m_response stays
        // untouched for the final answer.
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        m_stream.expires_after(kWriteTime);
        asio::async_write(m_stream, asio::buffer(kContinue.data(), kContinue.size()),
                          [self = shared_from_this()](beast::error_code error, size_t) {
                              if (error) {
                                  self->close();
                                  return;
                              }
                              self->doReadBody();
                          });
    }

    void doReadBody()
    {
        m_stream.expires_after(kBodyTime);
        http::async_read(m_stream, m_buffer, m_parser, [self = shared_from_this()](beast::error_code error, size_t) {
            self->onReadBody(error);
        });
    }

    void onReadBody(const beast::error_code& error)
    {
        if (error) {
            refuseOrClose(error);
            return;
        }
        answer();
    }

    // A request over a limit is answered; a broken or late one ends the connection.
    void refuseOrClose(const beast::error_code& error)
    {
        // Limit errors get an answer so the client learns why. Errors meaning the peer left, the
        // timer fired or the operation was cancelled close silently. Any other parse error gets
        // 400.
        if (error == http::error::header_limit) {
            doWrite(refusal(431, "Request Header Fields Too Large"));
        } else if (error == http::error::body_limit) {
            doWrite(refusal(413, "Payload Too Large"));
        } else if (error == http::error::end_of_stream || error == asio::error::operation_aborted ||
                   error == beast::error::timeout || error == asio::error::eof ||
                   error == asio::error::connection_reset) {
            close();
        } else {
            doWrite(refusal(400, "Bad Request"));
        }
    }

    void answer()
    {
        step();
        // Once stopping is set, no handler runs, and the connection is closed without an answer.
        if (m_state.stopping.load()) {
            close();
            return;
        }
        const auto& message = m_parser.get();
        ControlRequest request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        // Only the method, target, Authorization header, body and source address reach the
        // handler; other headers are not passed on.
        if (const auto authorization = message.find(http::field::authorization); authorization != message.end()) {
            request.authorization = std::string(authorization->value());
        }
        request.body = message.body();
        request.sourceAddress = m_sourceAddress;
        ControlResponse response;
        try {
            response = m_state.handler(request);
        } catch (const std::exception& failure) {
            // The endpoint only: a query may carry a ticket.
            BOOST_LOG_TRIVIAL(error) << "Control request for " << LogText(EndpointName(request.target))
                                     << " failed: " << failure.what();
            response = refusal(500, "Internal Server Error");
        }
        doWrite(std::move(response));
    }

    void doWrite(ControlResponse response)
    {
        // Every answer is HTTP/1.1, and keep_alive(false) marks the connection to close, so each
        // connection carries one request. prepare_payload sets the body length.
        m_response.version(11);
        m_response.result(response.status);
        m_response.reason(response.reason);
        m_response.set(http::field::content_type, response.json ? "application/json" : "text/plain");
        m_response.set("X-Content-Type-Options", "nosniff");
        if (response.anyOrigin) {
            m_response.set(http::field::access_control_allow_origin, "*");
        }
        // Handler headers are set after the defaults, so one with the same name replaces
        // Content-Type or the nosniff header.
        for (const auto& [name, value] : response.headers) {
            m_response.set(name, value);
        }
        m_response.body() = response.body.value_or(std::string());
        m_response.keep_alive(false);
        m_response.prepare_payload();
        // Kept until the write ends, so the callback runs only after the answer has gone out or
        // failed.
        m_afterSent = std::move(response.afterSent);
        m_stream.expires_after(kWriteTime);
        http::async_write(m_stream, m_response, [self = shared_from_this()](beast::error_code error, size_t) {
            self->onWrite(error);
        });
    }

    void onWrite(const beast::error_code& error)
    {
        step();
        beast::error_code ignored;
        // Shutting the send side tells the client the answer is complete, while its remaining
        // bytes can still be read.
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        if (m_afterSent) {
            // Runs whether or not the write succeeded. exchange clears the member before the call,
            // so the callback runs at most once.
            std::exchange(m_afterSent, nullptr)();
        }
        if (error) {
            close();
            return;
        }
        doDrain();
    }

    void doDrain()
    {
        m_stream.expires_after(kDrainTime);
        m_stream.async_read_some(asio::buffer(m_drain), [self = shared_from_this()](beast::error_code error, size_t read) {
            self->onDrain(error, read);
        });
    }

    void onDrain(const beast::error_code& error, size_t read)
    {
        m_drained += read;
        // Ends on the client's close, the drain timer, or more than kDrainLimit bytes in total.
        // With full 4096-byte reads, the 17th read brings the total to 69632 and closes.
        if (error || m_drained > kDrainLimit) {
            close();
            return;
        }
        doDrain();
    }

    const std::string m_sourceAddress;
    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
    http::request_parser<http::string_body> m_parser;
    http::response<http::string_body> m_response;
    std::function<void()> m_afterSent;
    std::array<char, 4096> m_drain{};
    size_t m_drained = 0;
    State& m_state;
    // Starts at construction, so a connection that never sends a header counts as idle from the
    // moment it was accepted.
    std::chrono::steady_clock::time_point m_lastStep = std::chrono::steady_clock::now();
};

void CControlServer::State::doAccept()
{
    acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
        onAccept(error, std::move(socket));
    });
}

void CControlServer::State::onAccept(const beast::error_code& error, tcp::socket socket)
{
    // operation_aborted comes from cancelling or closing the acceptor. In both cases no further
    // accept is started.
    if (stopping.load() || error == asio::error::operation_aborted) {
        return;
    }
    if (error) {
        // Out of descriptors or memory: accepting again at once would fail again.
        BOOST_LOG_TRIVIAL(error) << "Control port accept failed with error " << error.value() << " ("
                                 << error.message() << ")";
        acceptPause.expires_after(kAcceptPause);
        acceptPause.async_wait([this](const beast::error_code& waitError) {
            if (!waitError && !stopping.load()) {
                doAccept();
            }
        });
        return;
    }
    // Expired entries are dropped first, so only live sessions count toward kMaxConnections.
    std::erase_if(sessions, [](const std::weak_ptr<Session>& session) { return session.expired(); });
    if (sessions.size() >= kMaxConnections) {
        // A new connection is always taken; at the limit, the live session with the oldest last
        // step makes room for it.
        closeIdlestSession();
    }
    auto session = std::make_shared<Session>(std::move(socket), *this);
    sessions.push_back(session);
    session->Start();
    doAccept();
}

void CControlServer::State::closeIdlestSession()
{
    std::shared_ptr<Session> idlest;
    size_t idlestIndex = 0;
    for (size_t i = 0; i < sessions.size(); ++i) {
        auto session = sessions[i].lock();
        // Strict less-than keeps the earliest entry among sessions with equal times.
        if (session && (!idlest || session->LastStep() < idlest->LastStep())) {
            idlest = std::move(session);
            idlestIndex = i;
        }
    }
    if (!idlest) {
        return;
    }
    // The session goes once its pending operation has seen the close.
    idlest->close();
    sessions.erase(sessions.begin() + static_cast<std::ptrdiff_t>(idlestIndex));
    // When Count yields a value, that value is logged as the number of closings.
    if (const auto closed = idleClosings.Count()) {
        logIdleClosings(*closed);
    }
}

CControlServer::CControlServer(uint16_t port, std::vector<std::string> hostNames, Handler handler)
    : m_state(std::make_unique<State>(std::move(handler)))
{
    beast::error_code error;
    // Listens on every IPv4 interface; the host check in each session decides which names are
    // answered.
    const tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
    m_state->acceptor.open(endpoint.protocol(), error);
    if (!error) {
        m_state->acceptor.set_option(asio::socket_base::reuse_address(true), error);
    }
    if (!error) {
        m_state->acceptor.bind(endpoint, error);
    }
    if (!error) {
        m_state->acceptor.listen(asio::socket_base::max_listen_connections, error);
    }
    // Writes one line per host name, reporting either the shared setup failure or success.
    for (const auto& host : hostNames) {
        if (error) {
            BOOST_LOG_TRIVIAL(error) << "Failed to AddListeningUrl for " << LogText(host) << (host == "localhost" ? "." : "")
                                     << " error = " << error.value() << " (" << error.message() << ")";
        } else {
            BOOST_LOG_TRIVIAL(info) << "listening to " << LogText(host);
        }
    }
    if (error) {
        return;
    }
    // Read back from the acceptor, so a requested port of 0 becomes the port the system chose,
    // which IsServedHost then compares against.
    m_state->port = m_state->acceptor.local_endpoint().port();
    m_state->hostNames = std::move(hostNames);
    m_state->listening = true;
    m_state->doAccept();
}

CControlServer::~CControlServer()
{
    // Only marks stopping: the next accept completion starts no further accept, and a request
    // reaching answer is closed unanswered.
    m_state->stopping.store(true);
}

bool CControlServer::IsListening() const
{
    return m_state->listening;
}

uint16_t CControlServer::GetPort() const
{
    return m_state->port;
}

void CControlServer::Serve()
{
    // Blocks until Stop, because the work guard keeps run going while idle.
    m_state->io.run();
    beast::error_code ignored;
    m_state->acceptor.close(ignored); // no new connection waits for an answer that never comes
}

void CControlServer::Stop()
{
    m_state->stopping.store(true);
    // Stopping the io context leaves pending handlers unrun. Serve then returns and closes the
    // acceptor.
    m_state->io.stop();
}

} // namespace NsSupervisor
