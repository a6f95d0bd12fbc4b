// The TLS connection against `openssl s_server` on loopback, with a certificate authority and
// server certificates that the test makes with the openssl command line.

#include "CapturingLogger.h"
#include "NetworkTesting.h"
#include "PeerProcess.h"
#include "TestCertificates.h"
#include "posix/SecuredConnectionIO.h"
#include "posix/SigpipeGuard.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <optional>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

using namespace NsTest;

namespace {

// `openssl s_server` answering each received line reversed; "CLOSE" makes it close.
class TlsServer {
public:
    // Builds the s_server command line from the named certificate and key files in the generated
    // set, then appends `extra` after the fixed arguments, as the server name indication test does
    // with its second certificate. `ready()` is true only when the process started and the port
    // accepts connections within 10 seconds.
    explicit TlsServer(const std::string& certificate, const std::vector<std::string>& extra = {})
    {
        const auto& made = certificates();
        std::vector<std::string> argv{kOpenssl, "s_server", "-accept", "127.0.0.1:" + std::to_string(m_port), "-cert",
                                      made.path(certificate + ".pem"), "-key", made.path(certificate + ".key"),
                                      "-rev", "-quiet"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        m_process = std::make_unique<PeerProcess>(argv);
        m_ready = m_process->started() && waitForListener(m_port, 10s);
    }

    bool ready() const { return m_ready; }
    int port() const { return m_port; }

private:
    // `m_reserved` is declared before `m_port`, so it is constructed first and `m_port` can copy
    // its port in the default member initializer.
    ReservedLoopbackPort m_reserved;
    int m_port = m_reserved.port();
    std::unique_ptr<PeerProcess> m_process;
    bool m_ready = false;
};

// Options that trust only the named authority's certificate file from the generated set; every
// other option keeps its default.
TlsOptions trusting(const std::string& authority)
{
    TlsOptions options;
    options.m_caFile = certificates().path(authority + ".pem");
    return options;
}

// A secured connection wired to a `TestLayer` for its bytes and to an observer that records every
// event, so tests can count events such as Connected or Disconnected.
struct TlsClient {
    explicit TlsClient(const TlsOptions& options) : connection(std::make_shared<SecuredConnectionIO>(options))
    {
        layer->attach(connection);
        subscribeEvent(connection, observer, "", AllEvents);
    }
    // Disconnecting here ends the connection even when an assertion returned from the test early.
    ~TlsClient() { connection->Disconnect(false); }

    // Counts Connected events right after `Connect` returns, without waiting, so a handshake still
    // running when `Connect` returns counts as a failure.
    bool connect(int port, const std::string& host = "localhost")
    {
        connection->Connect(host, port, "", "");
        return countEvents(*observer, Connected) == 1;
    }

    std::shared_ptr<SecuredConnectionIO> connection;
    std::shared_ptr<TestLayer> layer = std::make_shared<TestLayer>();
    std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
};

// Lines of printable text, each ending in a newline; `reversed` gives what the server answers.
std::string textLines(size_t count, size_t length, unsigned seed, bool reversed = false)
{
    std::string lines;
    for (size_t line = 0; line < count; ++line) {
        std::string text(length, ' ');
        for (size_t i = 0; i < length; ++i) {
            text[i] = static_cast<char>('a' + (line * 7 + i * 3 + seed) % 26);
        }
        if (reversed) {
            // Only the text is reversed, and the newline is added after it. This matches the
            // server reversing each line and keeping its line ending.
            text.assign(text.rbegin(), text.rend());
        }
        lines += text + "\n";
    }
    return lines;
}

// True when any captured record's text contains `part` anywhere.
bool logged(CapturingLogger& logger, const std::string& part)
{
    for (const auto& record : logger.records()) {
        if (record.text.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

class TlsPeer : public testing::Test {
protected:
    // A fatal failure in SetUp stops the test before its body runs, so no test runs without the
    // generated certificates.
    void SetUp() override { ASSERT_TRUE(certificates().ready()); }
};

} // namespace

TEST_F(TlsPeer, HeavyTrafficBothWaysArrivesIntact)
{
    TlsServer server("right");
    ASSERT_TRUE(server.ready());
    TlsClient client(trusting("ca"));
    ASSERT_TRUE(client.connect(server.port()));

    // Many small sends while the answers stream back on the reader thread.
    const size_t lines = 3000;
    // Sends run on their own thread while the main thread waits for the answers, so writing and
    // reading go on at the same time. 3000 lines of 701 bytes make 2,103,000 bytes each way.
    std::thread sender([&] {
        for (size_t line = 0; line < lines; ++line) {
            client.layer->send(textLines(1, 700, static_cast<unsigned>(line)));
        }
    });
    std::string expected;
    for (size_t line = 0; line < lines; ++line) {
        expected += textLines(1, 700, static_cast<unsigned>(line), true);
    }
    // The thread is joined only after the wait, so the sends are not serialised ahead of the
    // reads.
    const std::string received = client.layer->waitForBytes(expected.size(), 60s);
    sender.join();
    EXPECT_EQ(received.size(), expected.size());
    // Comparing with `==` inside EXPECT_TRUE keeps a 2 MB mismatch from being printed in the
    // failure message.
    EXPECT_TRUE(received == expected);
}

TEST_F(TlsPeer, AChunkLargerThanTheOutputSizeArrivesIntact)
{
    TlsServer server("right");
    ASSERT_TRUE(server.ready());
    TlsClient client(trusting("ca"));
    ASSERT_TRUE(client.connect(server.port()));
    // 20 lines of 999 characters plus a newline each make 20 × 1000 = 20000 bytes.
    const std::string chunk = textLines(20, 999, 5); // 20000 bytes in one chunk
    ASSERT_EQ(chunk.size(), 20000u);
    // The short lines before and after place the large chunk in the middle of one buffer. Each of
    // the three parts comes back reversed line by line.
    client.layer->send(bufferOf({"ab\n", chunk, "cd\n"}));
    const std::string expected = "ba\n" + textLines(20, 999, 5, true) + "dc\n";
    EXPECT_TRUE(client.layer->waitForBytes(expected.size()) == expected);
}

TEST_F(TlsPeer, ThePeerClosingGivesExactlyOneDisconnected)
{
    // The descriptor and thread counts are taken before the scope opens, and the server and client
    // must give both back once the scope ends.
    const size_t descriptors = openDescriptors();
    const size_t threads = threadBaseline();
    {
        TlsServer server("right");
        ASSERT_TRUE(server.ready());
        TlsClient client(trusting("ca"));
        ASSERT_TRUE(client.connect(server.port()));
        client.layer->send("hello\n");
        EXPECT_EQ(client.layer->waitForBytes(6), "olleh\n");
        client.layer->send("CLOSE\n");
        ASSERT_TRUE(eventually([&] { return countEvents(*client.observer, Disconnected) == 1; }));
        // Disconnecting after the peer already closed must not raise a second Disconnected event.
        client.connection->Disconnect(false);
        EXPECT_EQ(countEvents(*client.observer, Disconnected), 1u);
        EXPECT_EQ(client.connection->state(), StreamConnection::StateDisconnected);
    }
    // Descriptors are checked at once, but threads get `eventually` because they may still be
    // exiting.
    EXPECT_EQ(openDescriptors(), descriptors);
    EXPECT_TRUE(eventually([&] { return runningThreads() == threads; }));
}

TEST_F(TlsPeer, TheServerIsAuthenticated)
{
    struct Case {
        const char* name;
        const char* certificate;
        std::string host;
        TlsOptions options;
        bool connects;
        const char* logPart;
    };
    TlsOptions unchecked;
    unchecked.m_bVerifyServer = false;
    // The system trust store case uses default options, which do not name the test authority, so
    // the server's certificate is refused. With verification off, even the stranger's certificate
    // connects, and a warning is logged.
    const Case cases[] = {
        {"right name", "right", "localhost", trusting("ca"), true, nullptr},
        {"wrong name", "wrong", "localhost", trusting("ca"), false, "certificate check failed"},
        {"address not in the certificate", "right", "127.0.0.1", trusting("ca"), false, "certificate check failed"},
        {"unknown authority", "stranger", "localhost", trusting("ca"), false, "certificate check failed"},
        {"system trust store", "right", "localhost", TlsOptions(), false, "certificate check failed"},
        {"verification off", "stranger", "localhost", unchecked, true, "verification is switched off"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own server, logger and client, so no state carries over between
        // cases.
        TlsServer server(c.certificate);
        ASSERT_TRUE(server.ready());
        ScopedLogger logger(NsCommon::LogError);
        TlsClient client(c.options);
        EXPECT_EQ(client.connect(server.port(), c.host), c.connects);
        // A refused handshake gives exactly one ConnectFailed event. A successful one gives none
        // and must then pass data.
        EXPECT_EQ(countEvents(*client.observer, ConnectFailed), c.connects ? 0u : 1u);
        if (c.logPart) {
            EXPECT_TRUE(logged(*logger, c.logPart));
        }
        if (c.connects) {
            client.layer->send("abc\n");
            EXPECT_EQ(client.layer->waitForBytes(4), "cba\n");
        }
    }
}

TEST_F(TlsPeer, TheHostNameIsSentAsServerNameIndication)
{
    // Without the name the server presents the certificate for the wrong name.
    TlsServer server("wrong", {"-servername", "localhost", "-cert2", certificates().path("right.pem"), "-key2",
                               certificates().path("right.key")});
    ASSERT_TRUE(server.ready());
    TlsClient client(trusting("ca"));
    // The client connects to the default host "localhost". This succeeds only if that name reaches
    // the server, which then picks the "right" certificate.
    ASSERT_TRUE(client.connect(server.port()));
}

TEST_F(TlsPeer, AServerThatNeverAnswersTheHandshakeFailsWithinTheLimit)
{
    int port = 0;
    // The socket listens but never accepts or answers, so the TCP connect succeeds and the TLS
    // handshake stalls.
    UniqueFd silent = listenOnLoopback(port);
    TlsOptions options = trusting("ca");
    options.m_uHandshakeTimeoutMs = 300;
    ScopedLogger logger(NsCommon::LogError);
    TlsClient client(options);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.connect(port));
    // With a 300 ms handshake limit, five seconds is a wide bound that still catches a connect
    // that ignores the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(countEvents(*client.observer, ConnectFailed), 1u);
    EXPECT_TRUE(logged(*logger, "the handshake took too long"));
}

TEST_F(TlsPeer, APeerResetDuringWritesEndsOnlyThatConnection)
{
    int port = 0;
    UniqueFd listener = listenOnLoopback(port);
    // The peer takes the TCP connection and resets it during the handshake's writes.
    std::thread peer([&] {
        UniqueFd accepted = acceptWithin(listener.get());
        // A linger time of zero makes closing the accepted socket send a reset instead of an
        // orderly close. The peer closes after it has read at least one byte of the handshake.
        const linger abortive{1, 0};
        setsockopt(accepted.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        readAtLeast(accepted.get(), 1, 5s);
    });
    TlsClient client(trusting("ca"));
    EXPECT_FALSE(client.connect(port));
    peer.join();

    // Second phase: a fresh connection keeps writing after the server has been told to close. 200
    // batches of 10 × 501 bytes go out before CLOSE, and 200 more go out after it. The connection
    // must end with exactly one Disconnected event.
    TlsServer server("right");
    ASSERT_TRUE(server.ready());
    TlsClient writer(trusting("ca"));
    ASSERT_TRUE(writer.connect(server.port()));
    for (unsigned i = 0; i < 200; ++i) {
        writer.layer->send(textLines(10, 500, i));
    }
    writer.layer->send("CLOSE\n");
    for (unsigned i = 0; i < 200; ++i) {
        writer.layer->send(textLines(10, 500, i));
    }
    EXPECT_TRUE(eventually([&] { return countEvents(*writer.observer, Disconnected) == 1; }));
}

TEST_F(TlsPeer, DisconnectDuringTheHandshakeLeavesNoSessionOnTheDescriptor)
{
    int port = 0;
    UniqueFd listener = listenOnLoopback(port);
    std::promise<void> helloArrived;
    auto handshakeBegun = helloArrived.get_future();
    std::promise<void> disconnected;
    auto disconnectedSeen = disconnected.get_future();
    // A server that finishes the handshake only after the client was told to disconnect.
    std::thread server([&] {
        SigpipeGuard noSigpipe; // the client is gone by the time the handshake is answered
        UniqueFd accepted = acceptWithin(listener.get());
        pollfd hello{accepted.get(), POLLIN, 0};
        // Waits up to 10 s for the client's first handshake bytes and leaves them unread.
        poll(&hello, 1, 10000); // the client's first handshake message, left unread
        helloArrived.set_value();
        // The TLS accept starts only after the client has been told to disconnect, so the server
        // answers a handshake the client gave up on.
        disconnectedSeen.wait_for(10s);
        std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
        SSL_CTX_use_certificate_chain_file(context.get(), certificates().path("right.pem").c_str());
        SSL_CTX_use_PrivateKey_file(context.get(), certificates().path("right.key").c_str(), SSL_FILETYPE_PEM);
        std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
        SSL_set_fd(ssl.get(), accepted.get());
        SSL_accept(ssl.get());
        readAtLeast(accepted.get(), 1, 2s);
    });
    TlsOptions options = trusting("ca");
    options.m_uHandshakeTimeoutMs = 10000;
    ScopedLogger logger(NsCommon::LogDetail);
    // Held in an optional so the client can be destroyed at a chosen point, after the socket pair
    // has been created.
    std::optional<TlsClient> client(std::in_place, options);
    // The connect blocks through the handshake, whose limit here is 10 s, so it runs on another
    // thread while the main thread disconnects.
    auto connecting = std::async(std::launch::async, [&] { return client->connect(port); });
    EXPECT_EQ(handshakeBegun.wait_for(10s), std::future_status::ready);
    client->connection->Disconnect(true);
    disconnected.set_value();
    EXPECT_FALSE(connecting.get());
    server.join();

    // The connection's descriptor number is free now; whatever takes it must hear nothing.
    int pair[2];
    // New descriptors take the lowest free numbers, so the pair may reuse the connection's old
    // descriptor number. Destroying the client afterwards must write nothing to either end.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd first(pair[0]);
    UniqueFd second(pair[1]);
    client.reset();
    EXPECT_EQ(readAtLeast(first.get(), 1, 200ms), "");
    EXPECT_EQ(readAtLeast(second.get(), 1, 200ms), "");
    // Logging is captured down to LogDetail, so any assertion record raised during the disconnect
    // or teardown shows up here.
    for (const auto& record : logger->records()) {
        EXPECT_NE(record.level, NsCommon::LogAssert) << record.text;
    }
}

namespace {

// Passes bytes between one client and `targetPort`, one byte per send each way.
class TricklingRelay {
public:
    // `m_port` is declared before `m_listener`, so it is zero-initialised before
    // `listenOnLoopback` writes the chosen port into it.
    explicit TricklingRelay(int targetPort) : m_target(targetPort), m_listener(listenOnLoopback(m_port))
    {
        m_thread = std::thread([this] { run(); });
    }
    // The run loop polls with a 10 ms timeout, so it sees `m_stop` soon after it is set and the
    // join can finish.
    ~TricklingRelay()
    {
        m_stop = true;
        m_thread.join();
    }
    int port() const { return m_port; }

private:
    void run()
    {
        // Serves one client only. If either the accept or the connect to the target fails, the
        // thread returns at once.
        UniqueFd client = acceptWithin(m_listener.get());
        UniqueFd server = connectToLoopback(m_target);
        if (!client || !server) {
            return;
        }
        std::string toServer;
        std::string toClient;
        while (!m_stop) {
            // In each pass, at most one byte is read from each side and at most one queued byte is
            // forwarded each way. Bytes that cannot be forwarded yet wait in the two strings.
            pollfd ready[2] = {{client.get(), POLLIN, 0}, {server.get(), POLLIN, 0}};
            ::poll(ready, 2, 10);
            char byte;
            if ((ready[0].revents & POLLIN) && ::recv(client.get(), &byte, 1, 0) == 1) {
                toServer += byte;
            }
            if ((ready[1].revents & POLLIN) && ::recv(server.get(), &byte, 1, 0) == 1) {
                toClient += byte;
            }
            // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising
            // SIGPIPE.
            if (!toServer.empty() && ::send(server.get(), toServer.data(), 1, MSG_NOSIGNAL) == 1) {
                toServer.erase(0, 1);
            }
            if (!toClient.empty() && ::send(client.get(), toClient.data(), 1, MSG_NOSIGNAL) == 1) {
                toClient.erase(0, 1);
            }
        }
    }

    int m_target;
    int m_port = 0;
    UniqueFd m_listener;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace

TEST_F(TlsPeer, APeerThatTricklesOneByteAtATimeIsUnderstood)
{
    TlsServer server("right");
    ASSERT_TRUE(server.ready());
    TricklingRelay relay(server.port());
    TlsClient client(trusting("ca"));
    ASSERT_TRUE(client.connect(relay.port()));
    client.layer->send(textLines(3, 200, 9));
    const std::string expected = textLines(3, 200, 9, true);
    // 603 bytes of lines plus the whole handshake cross the relay one byte per pass, hence the 30
    // s limit.
    EXPECT_TRUE(client.layer->waitForBytes(expected.size(), 30s) == expected);
    EXPECT_EQ(countEvents(*client.observer, Disconnected), 0u);
}

TEST_F(TlsPeer, AServerThatAsksForRenegotiationIsRefused)
{
    int port = 0;
    UniqueFd listener = listenOnLoopback(port);
    std::atomic<bool> renegotiated{false};
    std::atomic<unsigned long> serverFailure{0};
    // A TLS 1.2 server that sends a line, asks for a new handshake and reads on.
    std::thread server([&] {
        SigpipeGuard noSigpipe;
        UniqueFd accepted = acceptWithin(listener.get());
        std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
        // Renegotiation exists only up to TLS 1.2, so the server is capped there.
        SSL_CTX_set_max_proto_version(context.get(), TLS1_2_VERSION);
        SSL_CTX_use_certificate_chain_file(context.get(), certificates().path("right.pem").c_str());
        SSL_CTX_use_PrivateKey_file(context.get(), certificates().path("right.key").c_str(), SSL_FILETYPE_PEM);
        std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
        SSL_set_fd(ssl.get(), accepted.get());
        if (SSL_accept(ssl.get()) != 1) {
            return;
        }
        SSL_write(ssl.get(), "before\n", 7);
        // Asks for a new handshake, and SSL_do_handshake sends that request to the client.
        SSL_renegotiate(ssl.get());
        SSL_do_handshake(ssl.get());
        char buffer[64];
        // Clearing the queue makes `serverFailure` reflect only errors from this read.
        ERR_clear_error();
        // The read counts as renegotiated only if it returned data and no renegotiation is still
        // pending.
        if (SSL_read(ssl.get(), buffer, sizeof buffer) > 0 && SSL_renegotiate_pending(ssl.get()) == 0) {
            renegotiated = true;
        }
        serverFailure = ERR_peek_last_error();
    });
    TlsClient client(trusting("ca"));
    ASSERT_TRUE(client.connect(port));
    EXPECT_EQ(client.layer->waitForBytes(7, 10s), "before\n");
    client.layer->send("after\n");
    server.join();
    EXPECT_FALSE(renegotiated.load());
    // The client's refusal reaches the server as an error whose reason code is
    // SSL_R_NO_RENEGOTIATION.
    EXPECT_EQ(ERR_GET_REASON(serverFailure.load()), SSL_R_NO_RENEGOTIATION);
    // The server gave up on the connection; the client sees one end and nothing else.
    EXPECT_TRUE(eventually([&] { return countEvents(*client.observer, Disconnected) == 1; }));
}
