// A connection against real peers on loopback: nginx's RTMP module, a server scripted with the
// SDK's own server side, a refused port, a server that never answers the handshake (also while
// another thread closes the connection, or the handshake limit fails the attempt, at set
// moments), and raw servers that drop the connection at set moments, with a foreign handshake
// version or with a connect answer that does not come.

#include "CapturingLogger.h"
#include "NetConnectionImpl.h"
#include "NoRoomForUnsentBytes.h"
#include "RawRtmpServer.h"
#include "ScriptedRtmpServer.h"
#include "SilentLoopbackPeer.h"

#include "rtmp/Watchdog.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <gtest/gtest.h>

using namespace NsTest;
using namespace std::chrono_literals;

namespace {

struct Client {
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<INetConnection> connection;

    explicit Client(std::shared_ptr<INetConnection> made = nullptr)
        : connection(made ? std::move(made) : createNetConnection(sink, kAmfEncoding0))
    {
        connection->addHeader("flashVer", "VRMX Calvane");
    }
    ~Client()
    {
        if (connection) {
            connection->close(true);
        }
    }

    bool hasStatus(const std::string& code)
    {
        const auto codes = sink->codes();
        return std::find(codes.begin(), codes.end(), code) != codes.end();
    }
    bool waitFor(const std::string& code, std::chrono::milliseconds timeout = 10s)
    {
        return eventually([&] { return hasStatus(code); }, timeout);
    }
    NetStatusInfo status(const std::string& code)
    {
        for (const auto& status : sink->statuses()) {
            if (status.code == code) {
                return status;
            }
        }
        return {};
    }
};

// Lines the thread that connects writes at the moments a test holds it at.
// The transport's Connected has just started the handshake (the protocol stack tells of the data
// it has to send): while the thread waits there, the I/O thread runs the handshake and sends the
// connect command.
constexpr const char* kHandshakeStarted = "[RTMPMsg Interpreter]: Received event DataReady";
// The socket is on its I/O loop and the transport is about to tell of the connection.
constexpr const char* kSocketOnItsLoop = "[ConnectionIO]: Connected to ";
// What the I/O thread writes as it sees the peer's close, right before it tells of it.
constexpr const char* kPeerClosed = "[Connection in/out]: Connection is closed";

// The line the thread that tells the connection of its channel's end writes right before the
// connection acts on it (for a connection's first connect).
constexpr const char* kFirstChannelEnded = "[NetConnection]: CONNECTING_CHANNEL#1 ended";

// Holds a thread, once, at the line that contains `at`, until `released` holds (for at most five
// seconds): the thread `holding`, or the first thread to write that line when none is given.
class HoldingLogger final : public CapturingLogger {
public:
    HoldingLogger(std::optional<std::thread::id> holding, const char* at, std::function<bool()> released)
        : m_holding(holding), m_at(at), m_released(std::move(released))
    {
    }

    void log(NsCommon::LogLevel level, const char* file, int line, const char* text) override
    {
        CapturingLogger::log(level, file, line, text);
        if ((!m_holding || std::this_thread::get_id() == *m_holding) && std::strstr(text, m_at) != nullptr &&
            !m_held.exchange(true)) {
            m_heldThread = gettid();
            m_releasedInTime = eventually(m_released, 5s);
            m_done = true;
        }
    }

    bool held() const { return m_held.load(); }
    // The thread held, once held() holds.
    pid_t heldThread() const { return m_heldThread.load(); }
    // The thread went on: released() holds, or it went on after five seconds.
    bool done() const { return m_done.load(); }
    bool releasedInTime() const { return m_releasedInTime.load(); }

private:
    const std::optional<std::thread::id> m_holding;
    const char* const m_at;
    const std::function<bool()> m_released;
    std::atomic<bool> m_held{false};
    std::atomic<pid_t> m_heldThread{0};
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_releasedInTime{false};
};

// Runs `operation` on this thread while another thread is held in a HoldingLogger: true once it
// has returned, or once this thread waits (perhaps for the held one). For the held thread's
// `released`.
class OperationWhileHeld {
public:
    void run(const std::function<void()>& operation)
    {
        m_thread = gettid();
        m_started = true;
        operation();
        m_returned = true;
    }
    bool returnedOrWaiting() const
    {
        return m_started.load() && (m_returned.load() || threadStaysBlocked(m_thread.load()));
    }

private:
    std::atomic<pid_t> m_thread{0};
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_returned{false};
};

// A server that drops the connection as soon as it has accepted it.
void dropOnAccept(RawRtmpServer& server, std::atomic<bool>& dropped)
{
    if (server.accept()) {
        server.dropConnection();
        dropped = true;
    }
}

// Answers the handshake and reads the client's messages up to its connect command; false when
// either does not come.
bool handshakeUpToTheConnectCommand(RawRtmpServer& server)
{
    if (!server.handshake()) {
        return false;
    }
    while (const auto message = server.readMessage(10s)) {
        if (message->type == Amf0Command) {
            return true;
        }
    }
    return false;
}

// A server that answers the handshake, reads the client's messages up to its connect command
// and drops the connection right then, as nginx does for an application it lacks.
void dropOnConnectCommand(RawRtmpServer& server, std::atomic<bool>& dropped)
{
    if (handshakeUpToTheConnectCommand(server)) {
        server.dropConnection();
        dropped = true;
    }
}

// The answer an SDK server gives to a connect command, as one chunk of format 0 after a larger
// chunk size.
std::string connectAnswerBytes()
{
    registerRtmpProtocols();
    auto interpreter = Interpreter::create(std::weak_ptr<IMessageHandler>());
    return RawRtmpServer::chunk(2, SetChunkSize, 0, hex("00 00 10 00")) +
           RawRtmpServer::chunk(3, Amf0Command, 0,
                                payloadOf(interpreter->CreateCommandMessage(ProtocolRtmp, connectAnswerSheet(0))));
}

// Takes `client`'s connect on `server` through to "NetConnection.Connect.Success".
bool acceptConnect(RawRtmpServer& server, Client& client)
{
    return handshakeUpToTheConnectCommand(server) && server.sendAll(connectAnswerBytes()) &&
           client.waitFor("NetConnection.Connect.Success");
}

std::string numberAfterNull(const RecordingResultObserver::Answer& answer)
{
    // "_result" of createStream: Null, then the stream id.
    return answer.data.size() == 10 ? answer.data.substr(1) : std::string();
}

} // namespace

TEST(NetConnectionWithNginx, ConnectsCallsClosesAndReconnects)
{
    NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
    Client client;
    ASSERT_TRUE(client.connection->connect(nginx.url().c_str(), nullptr, 0));
    ASSERT_TRUE(client.waitFor("NetConnection.Connect.Success")) << nginx.errorLog();
    const auto accepted = client.status("NetConnection.Connect.Success");
    EXPECT_EQ(accepted.level, "status");
    EXPECT_FALSE(accepted.details.empty()); // the server's fmsVer
    EXPECT_TRUE(client.connection->isConnected());

    // nginx decoded our connect command as we meant it.
    const std::string log = nginx.errorLog();
    EXPECT_NE(log.find("app='live'"), std::string::npos) << log;
    // nginx keeps the first 32 bytes of flashVer.
    EXPECT_NE(log.find("flashver='VRMX Calvane (compatible; ZPK/1'"), std::string::npos) << log;
    EXPECT_NE(log.find("acodecs=261631 vcodecs=255 object_encoding=0"), std::string::npos) << log;
    EXPECT_NE(log.find("tc_url='" + nginx.url() + "'"), std::string::npos) << log;

    // Calls whose answers reach their observers.
    auto createStream = std::make_shared<RecordingResultObserver>();
    client.connection->call("createStream", nullptr, 0, createStream);
    ASSERT_TRUE(eventually([&] { return createStream->answers().size() == 1; })) << nginx.errorLog();
    EXPECT_EQ(createStream->answers()[0].response, kCommandResponseResult);
    EXPECT_EQ(toHex(numberAfterNull(createStream->answers()[0])), toHex(encode(1.0)));

    client.connection->setBufferSize(65536, 1);
    EXPECT_GE(client.connection->getBufferSize(1), 65536u);

    client.connection->close(false);
    EXPECT_TRUE(client.hasStatus("NetConnection.Connect.Closed"));
    EXPECT_FALSE(client.connection->isConnected());

    // The same connection connects again; a second one runs beside it.
    ASSERT_TRUE(client.connection->connect(nginx.url().c_str(), nullptr, 0));
    ASSERT_TRUE(eventually([&] { return client.sink->codes().size() == 3; })) << nginx.errorLog();
    EXPECT_EQ(client.sink->codes().back(), "NetConnection.Connect.Success");
    Client second;
    ASSERT_TRUE(second.connection->connect(nginx.url().c_str(), nullptr, 0));
    ASSERT_TRUE(second.waitFor("NetConnection.Connect.Success")) << nginx.errorLog();
    EXPECT_TRUE(client.connection->isConnected());
}

TEST(NetConnectionWithNginx, AnUnknownApplicationIsNotAccepted)
{
    NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
    // nginx drops the connection as soon as it has read the connect command, which now and then
    // lands while the connecting thread is still busy with the handshake's start: each drop is
    // reported at once all the same, not when the connect command's answer is given up on.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Client client;
        ASSERT_TRUE(client.connection->connect(nginx.url("nosuchapp").c_str(), nullptr, 0));
        ASSERT_TRUE(eventually([&] { return !client.sink->codes().empty(); }, 5s)) << nginx.errorLog();
        EXPECT_FALSE(client.connection->isConnected());
        EXPECT_EQ(client.sink->codes(), std::vector<std::string>{"NetConnection.Connect.Closed"});
    }
}

TEST(NetConnectionFailures, ARefusedPortFailsBeforeConnectReturns)
{
    Client client;
    const ReservedLoopbackPort reserved;
    const int port = reserved.port();
    ASSERT_TRUE(client.connection->connect(("rtmp://127.0.0.1:" + std::to_string(port) + "/live").c_str(), nullptr, 0));
    ASSERT_EQ(client.sink->codes(), std::vector<std::string>{"NetConnection.Connect.Failed"});
    EXPECT_EQ(client.sink->statuses()[0].details, "Host: 127.0.0.1 Port: " + std::to_string(port));
    EXPECT_FALSE(client.connection->isConnected());
    // A later connect is accepted.
    EXPECT_TRUE(client.connection->connect(("rtmp://127.0.0.1:" + std::to_string(port) + "/live").c_str(), nullptr, 0));
}

TEST(NetConnectionFailures, AServerThatNeverAnswersFailsWithinTheHandshakeLimit)
{
    int listeningPort = 0;
    const int listener = NsTest::listenOnLoopbackPort(listeningPort, 4);
    ASSERT_GE(listener, 0);

    NetConnectionServices services;
    services.createChannel = [] {
        auto channel = std::make_shared<Channel>();
        channel->setHandshakeTimeout(300);
        return channel;
    };
    auto sink = std::make_shared<RecordingSink>();
    {
        Client client(makeNetConnection(sink, kAmfEncoding0, services));
        client.sink = sink;
        ASSERT_TRUE(client.connection->connect(
            ("rtmp://127.0.0.1:" + std::to_string(listeningPort) + "/live").c_str(), nullptr, 0));
        EXPECT_TRUE(client.waitFor("NetConnection.Connect.Failed", 5s));
        EXPECT_EQ(client.sink->codes().size(), 1u);
    }
    close(listener);
}

TEST(NetConnectionWithScriptedServer, RefusalWithARedirect)
{
    auto server = ScriptedRtmpServer::start([](ScriptedRtmpServer& server, const CommandFormat& command) {
        if (command.m_name == "connect") {
            server.answer(1, kCommandResponseError,
                          encode(object({{"level", text("error")},
                                         {"code", text("NetConnection.Connect.Rejected")},
                                         {"ex", nested(object({{"code", number(302)},
                                                               {"redirect", text("rtmp://elsewhere/live")}}))}})));
        }
    });
    Client client;
    ASSERT_TRUE(client.connection->connect(server->url().c_str(), nullptr, 0));
    ASSERT_TRUE(client.waitFor("NetConnection.Connect.Rejected"));
    const auto refused = client.status("NetConnection.Connect.Rejected");
    EXPECT_EQ(refused.exCode, 302);
    EXPECT_EQ(refused.exRedirect, "rtmp://elsewhere/live");
    EXPECT_FALSE(client.connection->isConnected());
}

TEST(NetConnectionWithScriptedServer, TheServersCallIsAnsweredAndItsCloseEndsTheConnection)
{
    auto serverObserver = std::make_shared<RecordingResultObserver>();
    auto server = ScriptedRtmpServer::start([&](ScriptedRtmpServer& server, const CommandFormat& command) {
        if (command.m_name == "connect") {
            server.answerConnect(0);
            server.callClient("whoAreYou", encode(std::string("question")), serverObserver);
        } else if (command.m_name == "pleaseClose") {
            server.callClient("close", "", nullptr);
        }
    });
    Client client;
    ASSERT_TRUE(client.connection->connect(server->url().c_str(), nullptr, 0));
    ASSERT_TRUE(client.waitFor("NetConnection.Connect.Success"));
    EXPECT_EQ(client.status("NetConnection.Connect.Success").details, "TOLV/2,0,5,20");
    ASSERT_TRUE(eventually([&] { return client.sink->calls().size() == 1; }));
    const auto call = client.sink->calls()[0];
    EXPECT_EQ(call.name, "whoAreYou");
    EXPECT_EQ(call.data, encode(std::string("question")));
    ASSERT_TRUE(call.answer);
    const std::string reply = encode(std::string("a bridge"));
    call.answer->onResult(kCommandResponseResult, mallocCopy(reply), static_cast<unsigned>(reply.size()));
    ASSERT_TRUE(eventually([&] { return serverObserver->answers().size() == 1; }));
    EXPECT_EQ(serverObserver->answers()[0].data, hex("05") + reply);

    // The server's "close" is handled on the connection's own reading thread.
    client.connection->call("pleaseClose", nullptr, 0, nullptr);
    ASSERT_TRUE(client.waitFor("NetConnection.Connect.Closed"));
    EXPECT_FALSE(client.connection->isConnected());
    EXPECT_FALSE(client.connection->call("late", nullptr, 0, static_cast<IOnResultHandler*>(nullptr)));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(client.sink->codes().size(), 2u);
}

TEST(NetConnectionWithScriptedServer, AFloodOfMalformedCommandsLeavesTheConnectionWorking)
{
    auto server = ScriptedRtmpServer::start([](ScriptedRtmpServer& server, const CommandFormat& command) {
        if (command.m_name != "connect") {
            return;
        }
        server.answerConnect(0);
        const std::vector<std::pair<unsigned, std::string>> hostile = {
            {Amf0Command, ""},
            {Amf0Command, hex("05 05 05")},
            {Amf3Command, hex("00 02 00 09 ab")},
            {Amf0Command, encode(std::string("_result")) + hex("00 7F F8 00 00 00 00 00 00")}, // NaN id
            {Amf0Command, encode(std::string("_result")) + encode(1e300)},
            {Amf0Command, encode(std::string("call")) + encode(3.0) + hex("03 00 01 61 11 0A 0B 01")},
            {Amf0SharedObject, hex("00 02") + "so" + hex("00 00 00 01")},
            {Amf0Command, encode(std::string("onStatus")) + encode(0.0) + hex("05 02 00 01 61")},
        };
        for (int round = 0; round < 50; ++round) {
            for (const auto& [type, payload] : hostile) {
                server.sendBytes(type, payload);
            }
        }
        server.callClient("stillThere", "", nullptr);
    });
    ScopedLogger logger(NsCommon::LogError);
    Client client;
    ASSERT_TRUE(client.connection->connect(server->url().c_str(), nullptr, 0));
    ASSERT_TRUE(client.waitFor("NetConnection.Connect.Success"));
    ASSERT_TRUE(eventually([&] {
        const auto calls = client.sink->calls();
        return !calls.empty() && calls.back().name == "stillThere";
    }));
    EXPECT_TRUE(client.connection->isConnected());
    EXPECT_EQ(client.sink->codes(), std::vector<std::string>{"NetConnection.Connect.Success"});
}

TEST(NetConnectionWithScriptedServer, OnlyAnExactIdAndASuccessCodeConnect)
{
    const std::string success = encode(object({{"level", text("status")}, {"code", text("NetConnection.Connect.Success")}}));
    const std::string rejected = encode(object({{"level", text("error")}, {"code", text("NetConnection.Connect.Rejected")}}));
    struct Case {
        const char* name;
        double transactionId;
        std::string information;
        std::vector<std::string> codes;
        bool connected;
    };
    const std::vector<Case> cases = {
        {"a fraction", 1.5, success, {}, false},
        {"an id beyond 32 bits", 4294967297.0, success, {}, false},
        {"a negative id", -4294967295.0, success, {}, false},
        {"a refusal in a result", 1, rejected, {"NetConnection.Connect.Rejected"}, false},
        {"the connect's own id", 1, success, {"NetConnection.Connect.Success"}, true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto server = ScriptedRtmpServer::start([&](ScriptedRtmpServer& server, const CommandFormat& command) {
            if (command.m_name == "connect") {
                server.sendBytes(Amf0Command, commandBody("_result", test.transactionId, nullptr, test.information));
                // Handled after the answer: once it arrives, the answer has been dealt with.
                server.callClient("marker", "", nullptr);
            }
        });
        ScopedLogger quiet(NsCommon::LogLevel0);
        Client client;
        ASSERT_TRUE(client.connection->connect(server->url().c_str(), nullptr, 0));
        ASSERT_TRUE(eventually([&] { return client.sink->calls().size() == 1; }));
        EXPECT_EQ(client.sink->codes(), test.codes);
        EXPECT_EQ(client.connection->isConnected(), test.connected);
    }
}

// The drop lands while the thread that connects is still inside the transport's Connected,
// every time: the logger holds that thread there until the drop has been reported.
TEST(NetConnectionFailures, ADropWhileTheConnectingThreadStartsTheHandshakeIsReportedAtOnce)
{
    RawRtmpServer server;
    std::atomic<bool> dropped{false};
    std::thread serverThread([&] { dropOnConnectCommand(server, dropped); });
    Client client;
    auto logger = std::make_shared<HoldingLogger>(std::this_thread::get_id(), kHandshakeStarted,
                                                  [&] { return !client.sink->codes().empty(); });
    {
        ScopedLogger scoped(logger, NsCommon::LogDetail);
        EXPECT_TRUE(client.connection->connect(server.url().c_str(), nullptr, 0));
    }
    serverThread.join();
    ASSERT_TRUE(logger->held());
    ASSERT_TRUE(dropped.load());
    // Reported while the thread was held there, not 30 s later when the connect command's answer
    // is given up on.
    EXPECT_TRUE(logger->releasedInTime());
    EXPECT_TRUE(client.waitFor("NetConnection.Connect.Closed", 2s));
    EXPECT_EQ(client.sink->codes(), std::vector<std::string>{"NetConnection.Connect.Closed"});
    EXPECT_FALSE(client.connection->isConnected());
}

// The server drops the connection as it accepts it, and the I/O thread sees the end before the
// connecting thread has told of the connection (the logger holds that thread until the I/O
// thread is done with the end). The end is reported all the same, at once and once.
TEST(NetConnectionFailures, ADropBeforeTheConnectingThreadToldOfTheConnectionIsReportedAtOnce)
{
    RawRtmpServer server;
    std::atomic<bool> dropped{false};
    std::thread serverThread([&] { dropOnAccept(server, dropped); });
    Client client;
    std::shared_ptr<HoldingLogger> logger;
    // The I/O thread that saw the close is back in its wait: it has told of the end.
    const auto endTold = [&] {
        const auto records = logger->records();
        const auto seen = std::find_if(records.begin(), records.end(),
                                       [](const LogRecord& record) { return record.text.find(kPeerClosed) == 0; });
        return seen != records.end() && threadStaysBlocked(seen->thread);
    };
    logger = std::make_shared<HoldingLogger>(std::this_thread::get_id(), kSocketOnItsLoop, endTold);
    {
        ScopedLogger scoped(logger, NsCommon::LogDetail);
        EXPECT_TRUE(client.connection->connect(server.url().c_str(), nullptr, 0));
    }
    serverThread.join();
    ASSERT_TRUE(dropped.load());
    ASSERT_TRUE(logger->held());
    ASSERT_TRUE(logger->releasedInTime());
    // Not when the handshake is given up on, 30 s later.
    ASSERT_TRUE(eventually([&] { return !client.sink->codes().empty(); }, 3s));
    std::this_thread::sleep_for(20ms); // a second report would come by now
    EXPECT_EQ(client.sink->codes(), std::vector<std::string>{"NetConnection.Connect.Closed"});
    EXPECT_FALSE(client.connection->isConnected());
}

// Servers that drop the connection at any moment of the connect: as soon as they accept it
// (the transport may see the end before the connecting thread has told of the connection) or
// as soon as they have read the connect command. Each drop is reported once, at once.
TEST(NetConnectionFailures, ServersThatDropAConnectAtAnyMomentAreReportedOnceAndAtOnce)
{
    ScopedLogger quiet(NsCommon::LogLevel0);
    for (const bool onAccept : {true, false}) {
        for (int round = 0; round < 40; ++round) {
            SCOPED_TRACE(std::string(onAccept ? "dropped on accepting" : "dropped on the connect command") +
                         ", round " + std::to_string(round));
            RawRtmpServer server;
            std::atomic<bool> dropped{false};
            std::thread serverThread([&] {
                if (onAccept) {
                    dropOnAccept(server, dropped);
                } else {
                    dropOnConnectCommand(server, dropped);
                }
            });
            Client client;
            EXPECT_TRUE(client.connection->connect(server.url().c_str(), nullptr, 0));
            serverThread.join();
            ASSERT_TRUE(dropped.load());
            ASSERT_TRUE(eventually([&] { return !client.sink->codes().empty(); }, 3s));
            std::this_thread::sleep_for(20ms); // a second report would come by now
            EXPECT_EQ(client.sink->codes(), std::vector<std::string>{"NetConnection.Connect.Closed"});
            EXPECT_FALSE(client.connection->isConnected());
        }
    }
}

TEST(NetConnectionFailures, AServerHandshakeOfAnotherVersionFailsTheConnect)
{
    for (const uint8_t version : {6, 0, 0xFF}) {
        SCOPED_TRACE(static_cast<int>(version));
        RawRtmpServer server;
        ScopedLogger quiet(NsCommon::LogLevel0);
        Client client;
        ASSERT_TRUE(client.connection->connect(server.url().c_str(), nullptr, 0));
        ASSERT_TRUE(server.handshake(version));
        EXPECT_TRUE(client.waitFor("NetConnection.Connect.Failed", 5s));
        EXPECT_TRUE(server.closedByClient(5s));
        EXPECT_EQ(client.sink->codes(), std::vector<std::string>{"NetConnection.Connect.Failed"});
        EXPECT_FALSE(client.connection->isConnected());
    }
}

// The browser's side may close its connection on one thread while another still runs connect,
// the close coming at a different moment in each round. A connect that the close came before is
// refused and reports nothing (its owner gave it up); one that began reports one status (closed,
// or failed if the failure came first); nothing is left open.
TEST(NetConnectionFailures, ACloseOnAnotherThreadDuringConnectReportsOnce)
{
    ScopedLogger quiet(NsCommon::LogLevel0);
    SilentLoopbackPeer peer;
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(peer.port()) + "/live";
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Client client;
        bool began = false;
        connectWhileClosing(
            round, [&] { began = client.connection->connect(url.c_str(), nullptr, 0); },
            [&] { client.connection->close(true); });
        const auto codes = client.sink->codes();
        if (!began) {
            EXPECT_EQ(codes, std::vector<std::string>{});
        } else {
            ASSERT_EQ(codes.size(), 1u);
            EXPECT_TRUE(codes[0] == "NetConnection.Connect.Closed" || codes[0] == "NetConnection.Connect.Failed")
                << codes[0];
        }
        EXPECT_FALSE(client.connection->isConnected());
    }
    EXPECT_TRUE(eventually([&] { return peer.openConnections() == 0; }, 10s))
        << peer.openConnections() << " connections outlived their close";
}

// The two orders of that race, each made on purpose: a close that comes before the connect, and
// one that comes while the connect runs (its thread is held where its socket is on its I/O loop,
// just before the transport tells of the connection). The channel that the close ended does not
// count itself connected when the connecting thread gets there.
TEST(NetConnectionFailures, ACloseBeforeTheConnectRefusesItAndOneWhileItRunsReportsOnce)
{
    SilentLoopbackPeer peer;
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(peer.port()) + "/live";
    {
        Client client;
        client.connection->close(true);
        EXPECT_FALSE(client.connection->connect(url.c_str(), nullptr, 0));
        std::this_thread::sleep_for(50ms); // a status would come by now
        EXPECT_EQ(client.sink->codes(), std::vector<std::string>{});
        EXPECT_EQ(peer.openConnections(), 0u);
    }

    std::shared_ptr<Channel> channel;
    NetConnectionServices services;
    services.createChannel = [&] {
        channel = std::make_shared<Channel>();
        return channel;
    };
    auto sink = std::make_shared<RecordingSink>();
    Client client(makeNetConnection(sink, kAmfEncoding0, services));
    client.sink = sink;
    OperationWhileHeld closing;
    auto logger = std::make_shared<HoldingLogger>(std::this_thread::get_id(), kSocketOnItsLoop,
                                                  [&] { return closing.returnedOrWaiting(); });
    std::thread closer([&] {
        ASSERT_TRUE(eventually([&] { return logger->held(); }, 10s));
        closing.run([&] { client.connection->close(true); });
    });
    {
        ScopedLogger scoped(logger, NsCommon::LogTrace);
        EXPECT_TRUE(client.connection->connect(url.c_str(), nullptr, 0));
    }
    closer.join();
    ASSERT_TRUE(logger->held());
    EXPECT_TRUE(logger->releasedInTime());
    std::this_thread::sleep_for(50ms); // a second status would come by now
    EXPECT_EQ(client.sink->codes(), std::vector<std::string>{"NetConnection.Connect.Closed"});
    EXPECT_FALSE(client.connection->isConnected());
    ASSERT_TRUE(channel);
    EXPECT_FALSE(channel->isConnected());
    EXPECT_TRUE(eventually([&] { return peer.openConnections() == 0; }, 10s));
}

// The handshake limit fails the attempt while the connecting thread is on its way to tell of the
// connection: the failure is the one status, and the channel does not count itself connected
// when that thread gets there.
TEST(NetConnectionFailures, AConnectionThatComesAfterTheHandshakeLimitFailedTheAttemptStaysFailed)
{
    SilentLoopbackPeer peer;
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(peer.port()) + "/live";
    std::shared_ptr<Channel> channel;
    NetConnectionServices services;
    services.createChannel = [&] {
        channel = std::make_shared<Channel>();
        channel->setHandshakeTimeout(100);
        return channel;
    };
    auto sink = std::make_shared<RecordingSink>();
    Client client(makeNetConnection(sink, kAmfEncoding0, services));
    client.sink = sink;
    auto logger = std::make_shared<HoldingLogger>(std::this_thread::get_id(), kSocketOnItsLoop,
                                                  [&] { return !client.sink->codes().empty(); });
    {
        ScopedLogger scoped(logger, NsCommon::LogTrace);
        EXPECT_TRUE(client.connection->connect(url.c_str(), nullptr, 0));
    }
    ASSERT_TRUE(logger->held());
    EXPECT_TRUE(logger->releasedInTime());
    std::this_thread::sleep_for(50ms); // a second status would come by now
    EXPECT_EQ(client.sink->codes(), std::vector<std::string>{"NetConnection.Connect.Failed"});
    ASSERT_TRUE(channel);
    EXPECT_FALSE(channel->isConnected());
    EXPECT_TRUE(eventually([&] { return peer.openConnections() == 0; }, 10s));
}

// The server drops a connection while its owner closes it: the thread that tells of the drop is
// held after the event has passed the owner's unsubscribe, until the owner's close has returned
// (or waits). The connection's end is reported once, by the close. When the owner connects again
// meanwhile, the late end of the old channel leaves the new connect alone.
TEST(NetConnectionFailures, ADropThatRacesACloseIsReportedOnceAndLeavesTheNextConnectAlone)
{
    auto next = ScriptedRtmpServer::start([](ScriptedRtmpServer& server, const CommandFormat& command) {
        if (command.m_name == "connect") {
            server.answerConnect(0);
        }
    });
    for (const bool reconnect : {false, true}) {
        SCOPED_TRACE(reconnect ? "connected again" : "closed");
        RawRtmpServer server;
        Client client;
        ASSERT_TRUE(client.connection->connect(server.url().c_str(), nullptr, 0));
        ASSERT_TRUE(acceptConnect(server, client));
        OperationWhileHeld owner;
        auto logger = std::make_shared<HoldingLogger>(std::nullopt, kFirstChannelEnded,
                                                      [&] { return owner.returnedOrWaiting(); });
        {
            ScopedLogger scoped(logger, NsCommon::LogTrace);
            server.dropConnection();
            ASSERT_TRUE(eventually([&] { return logger->held(); }, 5s));
            owner.run([&] {
                client.connection->close(true);
                if (reconnect) {
                    EXPECT_TRUE(client.connection->connect(next->url().c_str(), nullptr, 0));
                }
            });
            ASSERT_TRUE(eventually([&] { return logger->done(); }, 10s));
        }
        EXPECT_TRUE(logger->releasedInTime());
        std::vector<std::string> expected{"NetConnection.Connect.Success", "NetConnection.Connect.Closed"};
        if (reconnect) {
            expected.push_back("NetConnection.Connect.Success");
            EXPECT_TRUE(client.waitFor("NetConnection.Connect.Success") &&
                        eventually([&] { return client.sink->codes().size() >= 3; }));
        }
        std::this_thread::sleep_for(50ms); // a late report would come by now
        EXPECT_EQ(client.sink->codes(), expected);
        EXPECT_EQ(client.connection->isConnected(), reconnect);
    }
}

TEST(NetConnectionFailures, AConnectAnswerThatDoesNotArriveInTimeFailsTheConnect)
{
    const std::string reply = connectAnswerBytes();
    struct Case {
        const char* name;
        size_t bytesSent; // of the reply
        bool dripped;     // one byte every 50 ms
        std::string code;
    };
    const std::vector<Case> cases = {
        {"a silent server", 0, false, "NetConnection.Connect.Failed"},
        {"a server that drips its answer", reply.size() - 1, true, "NetConnection.Connect.Failed"},
        {"the same answer at once", reply.size(), false, "NetConnection.Connect.Success"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        RawRtmpServer server;
        ScopedLogger quiet(NsCommon::LogLevel0);
        Client client;
        std::static_pointer_cast<NetConnection>(client.connection)->setConnectReplyTimeout(400);
        ASSERT_TRUE(client.connection->connect(server.url().c_str(), nullptr, 0));
        ASSERT_TRUE(server.handshake());
        if (!test.dripped) {
            server.sendAll(reply.substr(0, test.bytesSent));
        }
        for (size_t i = 0; test.dripped && i < test.bytesSent && client.sink->codes().empty(); ++i) {
            server.sendAll(reply.substr(i, 1));
            std::this_thread::sleep_for(50ms); // the server's pace
        }
        ASSERT_TRUE(client.waitFor(test.code, 5s));
        const bool failed = test.code == "NetConnection.Connect.Failed";
        EXPECT_EQ(client.sink->codes(), std::vector<std::string>{test.code});
        if (failed) {
            EXPECT_EQ(client.status(test.code).details, "No answer to the connect command");
            EXPECT_TRUE(server.closedByClient(5s));
        }
        EXPECT_EQ(client.connection->isConnected(), !failed);
    }
}

TEST(NetConnectionWithScriptedServer, AConnectAnswerInTimeIsNotUndoneByTheLimit)
{
    auto server = ScriptedRtmpServer::start([](ScriptedRtmpServer& server, const CommandFormat& command) {
        if (command.m_name == "connect") {
            server.answerConnect(0);
        }
    });
    Client client;
    std::static_pointer_cast<NetConnection>(client.connection)->setConnectReplyTimeout(200);
    ASSERT_TRUE(client.connection->connect(server->url().c_str(), nullptr, 0));
    ASSERT_TRUE(client.waitFor("NetConnection.Connect.Success"));
    // Deadlines run in their order: once a later one has run, the connection's has too.
    auto marker = std::make_shared<int>(0);
    std::atomic<bool> later{false};
    Watchdog::arm(marker, 200, [&] { later = true; });
    ASSERT_TRUE(eventually([&] { return later.load(); }));
    EXPECT_TRUE(client.connection->isConnected());
    EXPECT_EQ(client.sink->codes(), std::vector<std::string>{"NetConnection.Connect.Success"});
}

TEST(NetConnectionWithScriptedServer, AConnectCommandRefusedForWantOfRoomFailsTheConnectAtOnce)
{
    auto server = ScriptedRtmpServer::start([](ScriptedRtmpServer& server, const CommandFormat& command) {
        if (command.m_name == "connect") {
            server.answerConnect(0);
        }
    });
    {
        NoRoomForUnsentBytes full;
        ScopedLogger logger(NsCommon::LogError);
        Client client;
        ASSERT_TRUE(client.connection->connect(server->url().c_str(), nullptr, 0));
        // Long before the 30 s that an unanswered connect command is given.
        ASSERT_TRUE(client.waitFor("NetConnection.Connect.Failed", 5s));
        EXPECT_EQ(client.status("NetConnection.Connect.Failed").details, "Too much data waits unsent for the servers");
        EXPECT_FALSE(client.connection->isConnected());
        EXPECT_EQ(logger->countContaining("The connect command was refused"), 1u);
    }
    Client client;
    ASSERT_TRUE(client.connection->connect(server->url().c_str(), nullptr, 0));
    EXPECT_TRUE(client.waitFor("NetConnection.Connect.Success"));
}

TEST(NetConnectionWithScriptedServer, AnswersToTheServersCallsThatAreRefusedAreLoggedOncePerRun)
{
    auto serverObserver = std::make_shared<RecordingResultObserver>();
    auto server = ScriptedRtmpServer::start([&](ScriptedRtmpServer& server, const CommandFormat& command) {
        if (command.m_name == "connect") {
            server.answerConnect(0);
            for (int i = 0; i < 4; ++i) {
                server.callClient("ask", encode(static_cast<double>(i)), serverObserver);
            }
        }
    });
    Client client;
    ASSERT_TRUE(client.connection->connect(server->url().c_str(), nullptr, 0));
    ASSERT_TRUE(client.waitFor("NetConnection.Connect.Success"));
    ASSERT_TRUE(eventually([&] { return client.sink->calls().size() == 4; }));
    const auto calls = client.sink->calls();
    const auto answer = [&](int i) {
        const std::string reply = encode(std::string(1, static_cast<char>('a' + i)));
        calls[i].answer->onResult(kCommandResponseResult, mallocCopy(reply), static_cast<unsigned>(reply.size()));
    };
    ScopedLogger logger(NsCommon::LogError);
    {
        NoRoomForUnsentBytes full;
        for (int i = 0; i < 3; ++i) {
            answer(i);
        }
        EXPECT_EQ(logger->countContaining("The answer to the server's call"), 1u);
    }
    answer(3);
    ASSERT_TRUE(eventually([&] { return serverObserver->answers().size() == 1; }));
    EXPECT_EQ(serverObserver->answers()[0].data, hex("05") + encode(std::string("d")));
    EXPECT_EQ(logger->countContaining("3 answers to the server's calls were dropped"), 1u);
}
