#pragma once
// The supervisor's HTTP control server: one listener on the control port (every IPv4 address)
// and its connections, all on one io_context that Serve runs on the caller's thread, so
// the handler sees one request at a time while slow clients wait on their own reads.
//
// A connection carries one request: the request line and headers (at most 16 KiB, within
// 10 s), then the body (at most 2048 bytes, within 50 s); then one answer and the
// connection closes. The Host header must name one of the served hosts (400 otherwise);
// verbs other than GET and POST get 405. At most kMaxConnections are open: a new one beyond
// closes the one that has been idle longest (no request read nor answer sent for the longest
// time), so that idle or slow clients cannot lock the interface out; those closings are
// logged at most once a second, with their count. Stop may come from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace NsSupervisor {

struct ControlRequest {
    std::string method; // "GET" or "POST"
    std::string target; // as sent: path and query
    std::string authorization;
    std::string body;
    std::string sourceAddress; // the client's address as text; empty when it could not be read
};

struct ControlResponse {
    unsigned status = 200;
    std::string reason = "OK";
    std::optional<std::string> body;
    bool json = false; // application/json; text/plain otherwise
    // Readable by pages of any origin (Access-Control-Allow-Origin: *): only answers that
    // need no credentials, so that a page in an operator's browser cannot read the others.
    bool anyOrigin = false;
    std::vector<std::pair<std::string, std::string>> headers;
    // Runs once the answer has been sent (or could not be).
    std::function<void()> afterSent;
};

// True when a Host header value names one of `names` (letters compared without case),
// either alone or followed by ":" and `port`.
bool IsServedHost(std::string_view host, const std::vector<std::string>& names, uint16_t port);

// The names the control port answers to: "localhost", the fully qualified name, the host
// name and every IPv4 address of the machine.
std::vector<std::string> ControlHostNames();

class CControlServer {
public:
    using Handler = std::function<ControlResponse(const ControlRequest&)>;

    static constexpr size_t kHeaderLimit = 16 * 1024;
    static constexpr size_t kBodyLimit = 2048;
    static constexpr size_t kMaxConnections = 256;

    // Binds `port` on every IPv4 address (0: a free one, for tests) and logs "listening to "
    // for each of `hostNames`; IsListening tells whether that worked.
    CControlServer(uint16_t port, std::vector<std::string> hostNames, Handler handler);
    ~CControlServer();
    CControlServer(const CControlServer&) = delete;
    CControlServer& operator=(const CControlServer&) = delete;

    bool IsListening() const;
    uint16_t GetPort() const;
    // Serves until Stop; returns at once after it.
    void Serve();
    void Stop();

private:
    class Session;
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace NsSupervisor
