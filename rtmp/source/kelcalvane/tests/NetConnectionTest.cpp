// A connection's life cycle against a fake channel: the connect command, the server's answers,
// status reports and the ways a connection closes.

#include "CapturingLogger.h"
#include "NetConnectionFixture.h"

using namespace NsTest;

namespace {

// Builds the start of the connect command object, from its marker byte up to objectEncoding, in
// the fixed key order the connection writes. Keys are encoded with the false flag and values with
// the default. Callers append flashVer or headers and the closing bytes themselves.
std::string connectObjectHead(const std::string& app, const std::string& url, double objectEncoding)
{
    return hex("03") + encode(std::string("app"), false) + encode(app) + encode(std::string("tcUrl"), false) +
           encode(url) + encode(std::string("type"), false) + encode(std::string("nonprivate")) +
           encode(std::string("audioCodecs"), false) + encode(261631.0) + encode(std::string("videoCodecs"), false) +
           encode(255.0) + encode(std::string("swfUrl"), false) + encode(std::string("")) +
           encode(std::string("objectEncoding"), false) + encode(objectEncoding);
}

// One key/value pair laid out as the connect object stores it, so expected headers can be built
// the same way as the fixed members.
std::string member(const std::string& key, const std::string& value)
{
    return encode(key, false) + encode(value);
}

// The flashVer the connect object carries when no header sets it, or when a header sets it to an
// empty value.
const std::string kDefaultFlashVer = "ZPK/1.0 (compatible; ZPK/1.0)";

} // namespace

// connect only records the URL and arguments; the command goes out once the channel reports
// ChannelConnected, as exactly one data-priority message on stream 0.
TEST_F(NetConnectionFixture, SendsTheConnectCommandOnceTheHandshakeIsDone)
{
    const std::string arguments = encode(std::string("ticket")) + encode(7.0);
    ASSERT_TRUE(connection->connect("rtmp://host/app/inst", arguments.data(), static_cast<unsigned>(arguments.size())));
    EXPECT_EQ(channel().connectedUrl, "rtmp://host/app/inst");
    // Nothing may be sent before the handshake, so this checks the channel is still silent.
    EXPECT_TRUE(channel().sent().empty());

    channel().fire(ChannelConnected);
    ASSERT_EQ(channel().sent().size(), 1u);
    const auto sent = channel().lastSent();
    EXPECT_EQ(sent.priority, PriorityData);
    EXPECT_EQ(getPropertyValue<unsigned>(sent.message, PropMessageStreamId), 0u);
    EXPECT_EQ(toHex(payloadOf(sent.message)),
              toHex(encode(std::string("connect")) + encode(1.0) +
                    connectObjectHead("app/inst", "rtmp://host/app/inst", 0) + member("flashVer", kDefaultFlashVer) +
                    hex("00 00 09") + arguments));
    EXPECT_EQ(connection->getUrl(), "rtmp://host/app/inst");
}

TEST_F(NetConnectionFixture, HeadersAndEncodingShapeTheCommandObject)
{
    // One addHeader call: its name and value, whether it should be accepted, and the member it
    // should leave in the object (empty when refused).
    struct Case {
        const char* name;
        const char* value;
        bool accepted;
        std::string stored;
    };
    // "v" under FLASHVER gains the " (compatible; ZPK/1.0)" suffix and keeps its name as given. An
    // empty flashVer value falls back to the default. An empty name is refused.
    const Case cases[] = {
        {"FLASHVER", "v", true, member("FLASHVER", "v (compatible; ZPK/1.0)")},
        {"flashVer", "", true, member("flashVer", kDefaultFlashVer)},
        {"pageUrl", "http://page", true, member("pageUrl", "http://page")},
        {"", "x", false, ""},
    };
    // Captures error records so the refused header's report can be checked.
    ScopedLogger logger(NsCommon::LogError);
    std::string headers;
    for (const auto& c : cases) {
        EXPECT_EQ(connection->addHeader(c.name, c.value), c.accepted) << c.name;
        // Headers land in the object in the order they were added, so the expected text is built
        // in the same order.
        headers += c.stored;
    }
    // The empty-name case runs last, so its report with code 20 is the newest record.
    EXPECT_EQ(logger->records().back().text, "[NetConnection]: Exception encountered in addHeader() 20");
    EXPECT_TRUE(connection->setObjectEncoding(kAmfEncoding3));
    connection->setAudioCodecs(3);
    connection->setSwfUrl("http://swf");
    ASSERT_TRUE(connection->connect("rtmp://host", nullptr, 0));
    channel().fire(ChannelConnected);
    const std::string expectedObject =
        hex("03") + member("app", "") + member("tcUrl", "rtmp://host") + member("type", "nonprivate") +
        encode(std::string("audioCodecs"), false) + encode(3.0) + encode(std::string("videoCodecs"), false) +
        encode(255.0) + member("swfUrl", "http://swf") + encode(std::string("objectEncoding"), false) + encode(3.0) +
        headers + hex("00 00 09");
    EXPECT_EQ(toHex(payloadOf(channel().lastSent().message)),
              toHex(encode(std::string("connect")) + encode(1.0) + expectedObject));

    channel().deliverCommand(acceptance());
    // Once the server has accepted, the encoding is fixed: the setter fails and the value set
    // before connecting stays.
    EXPECT_FALSE(connection->setObjectEncoding(kAmfEncoding0));
    EXPECT_EQ(connection->getObjectEncoding(), kAmfEncoding3);
}

TEST_F(NetConnectionFixture, ConnectIsRefusedWithoutUrlOrWhileBusy)
{
    ScopedLogger logger(NsCommon::LogAssert);
    // Without a URL nothing is opened and the refusal is logged at assertion level.
    EXPECT_FALSE(connection->connect(nullptr, nullptr, 0));
    EXPECT_EQ(logger->records().at(0).text, "[NetConnection]: No url specified in connect() ");
    EXPECT_TRUE(channels.empty());

    ASSERT_TRUE(connection->connect("rtmp://host/live", nullptr, 0));
    // A second connect is refused while the first still waits for its handshake, and again after
    // acceptance. Only the first one opens a channel.
    EXPECT_FALSE(connection->connect("rtmp://other/live", nullptr, 0));
    channel().fire(ChannelConnected);
    channel().deliverCommand(acceptance());
    const size_t before = logger->count();
    EXPECT_FALSE(connection->connect("rtmp://other/live", nullptr, 0));
    // Exactly one record per refused call, so a busy refusal is reported once and not repeated.
    EXPECT_EQ(logger->count(), before + 1); // the assertion report
    EXPECT_EQ(channels.size(), 1u);

    // A URL no protocol accepts gives its channel up: the next connect may go ahead.
    auto fresh = makeConnection(kAmfEncoding0);
    // The hook runs inside the channel's connect. Throwing Exception(37) makes connect return
    // false, log the code and close that channel once.
    onChannelConnect = [](FakeChannel&) { throw Exception(37); };
    EXPECT_FALSE(fresh->connect("nonsense", nullptr, 0));
    EXPECT_EQ(logger->records().back().text, "[NetConnection]: Exception encountered in connect() 37");
    EXPECT_EQ(channel().closes.size(), 1u);
    onChannelConnect = nullptr;
    EXPECT_TRUE(fresh->connect("rtmp://host/live", nullptr, 0));
}

TEST_F(NetConnectionFixture, TransportFailureIsReportedBeforeConnectReturns)
{
    size_t reportsDuringConnect = 0;
    // Fires the failure from inside the channel's connect, so the status must already have reached
    // the sink by the time connect returns.
    onChannelConnect = [&](FakeChannel& channel) {
        auto properties = createPropertySheet();
        setPropertyValue<std::string>(properties, PropHost, "nowhere.invalid");
        setPropertyValue<int>(properties, PropPort, 1935);
        channel.fire(ChannelConnectFailed, properties);
        reportsDuringConnect = sink->statuses().size();
    };
    const std::string secret = encode(std::string("ticket-for-the-first-server"));
    // connect still returns true; the failure arrives only as a status.
    EXPECT_TRUE(connection->connect("rtmp://nowhere.invalid/live", secret.data(), static_cast<unsigned>(secret.size())));
    EXPECT_EQ(reportsDuringConnect, 1u);
    ASSERT_EQ(sink->statuses().size(), 1u);
    const auto failed = sink->statuses()[0];
    EXPECT_EQ(failed.code, "NetConnection.Connect.Failed");
    EXPECT_EQ(failed.level, "error");
    EXPECT_EQ(failed.description, "Connection failed");
    // Details are formatted from the PropHost and PropPort properties the channel passed with the
    // failure.
    EXPECT_EQ(failed.details, "Host: nowhere.invalid Port: 1935");
    EXPECT_FALSE(connection->isConnected());
    // The connection closes the failed channel itself, passing false.
    EXPECT_EQ(channel().closes, std::vector<bool>{false});

    // A later connect is accepted, and the arguments of the failed one stay behind.
    onChannelConnect = nullptr;
    ASSERT_TRUE(connection->connect("rtmp://other/live", nullptr, 0));
    channel().fire(ChannelConnected);
    const std::string payload = payloadOf(channel().lastSent().message);
    // The payload ends with the same bytes that close the object in the other tests, so the failed
    // connect's secret is not sent to the next server.
    EXPECT_EQ(payload.substr(payload.size() - 3), hex("00 00 09"));
}

TEST_F(NetConnectionFixture, AcceptanceReportsTheServersDetails)
{
    ASSERT_TRUE(connection->connect("rtmp://host/live", nullptr, 0));
    channel().fire(ChannelConnected);
    // The first of two fmsVer entries wins: details read "FMS/3,5,7,7009", not "second". Level,
    // code, description, objectEncoding and the nested application error and message all come from
    // the info object.
    channel().deliverCommand(commandBody(
        "_result", 1, object({{"fmsVer", text("FMS/3,5,7,7009")}, {"fmsVer", text("second")}}),
        encode(object({{"level", text("status")},
                       {"code", text("NetConnection.Connect.Success")},
                       {"description", text("Connection succeeded.")},
                       {"objectEncoding", number(3)},
                       {"application", nested(object({{"error", text("e")}, {"message", text("m")}}))}}))));
    EXPECT_TRUE(connection->isConnected());
    ASSERT_EQ(sink->statuses().size(), 1u);
    const auto status = sink->statuses()[0];
    EXPECT_EQ(status.code, "NetConnection.Connect.Success");
    EXPECT_EQ(status.level, "status");
    EXPECT_EQ(status.description, "Connection succeeded.");
    EXPECT_EQ(status.details, "FMS/3,5,7,7009");
    EXPECT_EQ(status.objectEncoding, 3);
    EXPECT_EQ(status.applicationError, "e");
    EXPECT_EQ(status.applicationMessage, "m");
    // The encoding follows the server's "onStatus" command, not the connect answer.
    EXPECT_EQ(connection->getObjectEncoding(), kAmfEncoding0);
}

TEST_F(NetConnectionFixture, AnAcceptanceThatCannotBeReadIsStillReported)
{
    ScopedLogger logger(NsCommon::LogError);
    ASSERT_TRUE(connection->connect("rtmp://host/live", nullptr, 0));
    channel().fire(ChannelConnected);
    // A _result with no info object still marks the connection connected and reports a plain
    // success, logging the parse error instead.
    channel().deliverCommand(commandBody("_result", 1, nullptr));
    EXPECT_TRUE(connection->isConnected());
    ASSERT_EQ(sink->codes(), std::vector<std::string>{"NetConnection.Connect.Success"});
    EXPECT_EQ(logger->records().back().text,
              "[NetConnection]: Encountered amf deserialization error in onResult while parsing onStatus arguments");
}

TEST_F(NetConnectionFixture, RefusalsCarryTheServersReason)
{
    ASSERT_TRUE(connection->connect("rtmp://host/live", nullptr, 0));
    channel().fire(ChannelConnected);
    // A refusal's nested "ex" object supplies the redirect code and URL, so a client can follow
    // it.
    channel().deliverCommand(commandBody(
        "_error", 1, nullptr,
        encode(object({{"level", text("error")},
                       {"code", text("NetConnection.Connect.Rejected")},
                       {"ex", nested(object({{"code", number(302)}, {"redirect", text("rtmp://elsewhere/live")}}))}}))));
    EXPECT_FALSE(connection->isConnected());
    ASSERT_EQ(sink->statuses().size(), 1u);
    EXPECT_EQ(sink->statuses()[0].code, "NetConnection.Connect.Rejected");
    EXPECT_EQ(sink->statuses()[0].exCode, 302);
    EXPECT_EQ(sink->statuses()[0].exRedirect, "rtmp://elsewhere/live");
    // After a readable refusal the channel is left open: no close is recorded.
    EXPECT_TRUE(channel().closes.empty());
}

TEST_F(NetConnectionFixture, ARefusalThatCannotBeReadFailsAndCloses)
{
    ScopedLogger logger(NsCommon::LogError);
    ASSERT_TRUE(connection->connect("rtmp://host/live", nullptr, 0));
    channel().fire(ChannelConnected);
    // An _error whose info object cannot be read turns into a generic Connect.Failed and closes
    // the channel once.
    channel().deliverCommand(encode(std::string("_error")) + encode(1.0) + hex("03 00 05"));
    EXPECT_EQ(sink->codes(), std::vector<std::string>{"NetConnection.Connect.Failed"});
    EXPECT_EQ(channel().closeCount(), 1u);
    EXPECT_TRUE(connection->connect("rtmp://host/live", nullptr, 0));
    // The failed attempt leaves the connection free, and the retry opens a second channel.
    EXPECT_EQ(channels.size(), 2u);
}

TEST_F(NetConnectionFixture, TheServersOnStatusSetsTheEncoding)
{
    connectAndAccept();
    // onStatus arrives with transaction id 0 and carries the encoding the connection adopts.
    const auto onStatus = [&](double encoding) {
        channel().deliverCommand(commandBody(
            "onStatus", 0, nullptr,
            encode(object({{"code", text("NetConnection.Connect.Success")}, {"objectEncoding", number(encoding)}}))));
    };
    onStatus(3);
    EXPECT_EQ(connection->getObjectEncoding(), kAmfEncoding3);
    onStatus(0);
    EXPECT_EQ(connection->getObjectEncoding(), kAmfEncoding0);
    // One success from connectAndAccept and one per onStatus make three reports, and each onStatus
    // replaces the encoding.
    EXPECT_EQ(sink->statuses().size(), 3u);

    ScopedLogger logger(NsCommon::LogError);
    channel().deliverCommand(commandBody("onStatus", 0, nullptr, encode(std::string("not an object"))));
    // An argument that is not an object is logged and dropped, so the report count stays at three.
    EXPECT_EQ(sink->statuses().size(), 3u);
    EXPECT_EQ(logger->records().back().text,
              "[NetConnection]: Encountered amf deserialization error in onCommand while parsing onStatus buffer");
}

TEST_F(NetConnectionFixture, ClosingReportsOnceAndOnlyWithAChannel)
{
    connectAndAccept();
    connection->close(true);
    // The second close finds no channel and reports nothing, so only one Closed status appears.
    connection->close(false);
    EXPECT_EQ(sink->codes(), (std::vector<std::string>{"NetConnection.Connect.Success", "NetConnection.Connect.Closed"}));
    // The flag passed to the first close reaches the channel unchanged.
    EXPECT_EQ(channel().closes, std::vector<bool>{true});
    EXPECT_FALSE(connection->isConnected());
}

// Its owner gave it up while a connect of its was about to begin on another thread: that
// connect makes nothing, rather than running its course unseen.
TEST_F(NetConnectionFixture, AConnectionClosedBeforeItsFirstConnectStaysClosed)
{
    // Closing before any connect has no channel to report on, so the sink stays empty.
    connection->close(true);
    EXPECT_TRUE(sink->statuses().empty());
    // The earlier close leaves the connection closed for good, so connect opens no channel.
    EXPECT_FALSE(connection->connect("rtmp://host/live", nullptr, 0));
    EXPECT_TRUE(channels.empty());
    EXPECT_TRUE(sink->statuses().empty());
    EXPECT_FALSE(connection->isConnected());

    // A connection closed once it has connected connects again; so does one whose server dropped it.
    connection = makeConnection(kAmfEncoding0);
    connectAndAccept();
    connection->close(true);
    // A close after acceptance still allows a new connect; the second connectAndAccept opens a
    // second channel.
    connectAndAccept();
    channel().fire(Disconnected);
    // A server drop followed by a close also allows a reconnect, giving three channels in all.
    connection->close(true);
    EXPECT_TRUE(connection->connect("rtmp://host/live", nullptr, 0));
    EXPECT_EQ(channels.size(), 3u);
}

TEST_F(NetConnectionFixture, ThePeerClosingEndsTheConnection)
{
    // The two ways the peer can end a connection: a "close" command from the server, or the
    // channel reporting Disconnected.
    const std::vector<std::function<void(FakeChannel&)>> endings = {
        [](FakeChannel& channel) { channel.deliverCommand(commandBody("close", 0, nullptr)); },
        [](FakeChannel& channel) { channel.fire(Disconnected); },
    };
    for (const auto& end : endings) {
        // A fresh sink and connection for each ending make the counts start from zero.
        sink = std::make_shared<RecordingSink>();
        connection = makeConnection(kAmfEncoding0);
        connectAndAccept();
        auto observer = std::make_shared<RecordingResultObserver>();
        // A call still waiting for its result when the peer ends the connection.
        connection->call("pending", nullptr, 0, observer);
        end(channel());
        EXPECT_FALSE(connection->isConnected());
        EXPECT_EQ(sink->codes().back(), "NetConnection.Connect.Closed");
        // The connection closes the dropped channel itself, with false.
        EXPECT_EQ(channel().closes, std::vector<bool>{false});

        // Calls after the channel has gone are refused without sending anything.
        const size_t sent = channel().sent().size();
        // A null handler is refused with false. The observer call is also dropped without sending.
        EXPECT_FALSE(connection->call("late", nullptr, 0, static_cast<IOnResultHandler*>(nullptr)));
        connection->call("late", nullptr, 0, observer);
        EXPECT_EQ(channel().sent().size(), sent);
        // The channel given up is not heard any more.
        channel().fire(Disconnected);
        // A second Disconnected from the abandoned channel adds no report, so only Success and
        // Closed remain.
        EXPECT_EQ(sink->codes().size(), 2u);
    }
}

TEST_F(NetConnectionFixture, GetUrlIntoABuffer)
{
    ASSERT_TRUE(connection->connect("rtmp://h/a", nullptr, 0));
    char buffer[16] = {};
    unsigned length = 10;
    EXPECT_FALSE(connection->getUrl(buffer, &length));
    EXPECT_EQ(length, 11u);
    // The retry passes the length just written back, which is now large enough.
    EXPECT_TRUE(connection->getUrl(buffer, &length));
    EXPECT_STREQ(buffer, "rtmp://h/a");
}

TEST_F(NetConnectionFixture, AReconnectKeepsHeadersButNotArguments)
{
    const std::string arguments = encode(1.0);
    ASSERT_TRUE(connection->connect("rtmp://host/live", arguments.data(), static_cast<unsigned>(arguments.size())));
    channel().fire(ChannelConnected);
    const std::string first = payloadOf(channel().lastSent().message);
    channel().deliverCommand(acceptance());
    connection->close(false);
    ASSERT_TRUE(connection->connect("rtmp://host/live", nullptr, 0));
    channel().fire(ChannelConnected);
    // The reconnect sends the first payload minus the argument bytes: headers and settings are
    // kept, and the arguments were used only once.
    EXPECT_EQ(payloadOf(channel().lastSent().message), first.substr(0, first.size() - arguments.size()));
}

TEST_F(NetConnectionFixture, DestructionDeletesStreamsAndReportsTheClose)
{
    connectAndAccept();
    auto stream = connection->createNetStream({});
    ASSERT_TRUE(stream);
    // The fixture's most recent fake stream, kept so its deletion count can be read after the
    // connection is gone.
    auto fake = streams.back();
    // Destroying the connection deletes each stream it created exactly once and reports the close,
    // with no explicit close call.
    connection.reset();
    EXPECT_EQ(fake->deletions, 1);
    EXPECT_EQ(sink->codes().back(), "NetConnection.Connect.Closed");
}
