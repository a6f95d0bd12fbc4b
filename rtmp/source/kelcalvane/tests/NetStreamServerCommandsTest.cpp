// The server side of a stream: the peer's stream commands as calls on the sink.

#include "CapturingLogger.h"
#include "StreamTesting.h"

#include <cstring>
#include <gtest/gtest.h>

using namespace NsTest;

namespace {

// Each test gets a new sub-channel, sink and stream, so the sink's calls and the sub-channel's
// sent messages start empty for every test.
struct ServerStream : ::testing::Test {
    std::shared_ptr<RecordingSubChannel> subChannel = std::make_shared<RecordingSubChannel>();
    std::shared_ptr<RecordingStreamSink> sink = std::make_shared<RecordingStreamSink>();
    std::shared_ptr<INetStream> stream = createNetStream(subChannel, sink, false);

    // Answering the createStream request with a Null and then 1 gives the stream id 1 before any
    // command arrives. The server's onStatus description in ANamelessPlayIsAnsweredWithAnError
    // shows that id.
    void SetUp() override
    {
        const std::string values = encode(TAmfObjectPtr()) + encode(1.0);
        // The block is passed to onResult and is not freed here.
        auto* data = static_cast<char*>(std::malloc(values.size()));
        std::memcpy(data, values.data(), values.size());
        NsCommon::queryAs<IResultObserver>(stream, IID_IResultObserver)
            ->onResult(kCommandResponseResult, data, static_cast<unsigned>(values.size()));
    }
    // The sink's calls after the command `name` with `arguments` (AMF0 bytes).
    std::vector<std::string> after(const std::string& name, const std::string& arguments)
    {
        // The sink's calls add up over a test, and the StreamCreated status from SetUp is among
        // them. Counting them first means only the calls that this one command caused are
        // returned.
        const size_t before = sink->calls().size();
        // The command goes in with transaction id 0 and a null command object, so only `arguments`
        // follows them.
        subChannel->deliver(Amf0Command, commandBody(name, 0, nullptr, arguments));
        const auto calls = sink->calls();
        return std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end());
    }
};

using Calls = std::vector<std::string>;

// s, n and b each encode one AMF0 value, which keeps the table rows short.
std::string s(const char* text)
{
    return encode(std::string(text));
}

std::string n(double value)
{
    return encode(value);
}

std::string b(bool value)
{
    return encode(value);
}

} // namespace

TEST_F(ServerStream, PlayAndPublishTable)
{
    // Each row lists the sink calls expected for one command. In a play call the fields are
    // "name|start|duration|reset|ignore". Without a fourth argument, play uses start -2 and
    // duration -1000 and resets. As a number, 1 means reset, 2 means ignore timestamps and 3 means
    // both, while 7 gives neither. The string "FALSE" and a false bool clear reset, but "no" does
    // not. An object is read by its lowercase keys, so "Reset" is passed over, and a number 0
    // under "reset" still resets.
    const struct {
        const char* name;
        std::string arguments;
        Calls expected;
    } cases[] = {
        {"play", b(false), {"stop"}},
        {"play", b(true), {}},
        {"play", s("clip"), {"play clip|-2|-1000|reset|-"}},
        {"play", s("clip") + n(0) + n(-1) + n(2), {"play clip|0|-1|-|ignore"}},
        {"play", s("clip") + n(0) + n(-1) + n(3), {"play clip|0|-1|reset|ignore"}},
        {"play", s("clip") + n(0) + n(-1) + n(1), {"play clip|0|-1|reset|-"}},
        {"play", s("clip") + n(0) + n(-1) + n(7), {"play clip|0|-1|-|-"}},
        {"play", s("clip") + n(0) + n(-1) + s("FALSE"), {"play clip|0|-1|-|-"}},
        {"play", s("clip") + n(0) + n(-1) + s("no"), {"play clip|0|-1|reset|-"}},
        {"play", s("clip") + n(0) + n(-1) + b(false), {"play clip|0|-1|-|-"}},
        {"play", s("clip") + n(0) + n(-1) + encode(object({{"reset", makePropertyValue<bool>(false)},
                                                            {"ignoretimestamp", makePropertyValue<bool>(true)}})),
         {"play clip|0|-1|-|ignore"}},
        {"play", s("clip") + n(0) + n(-1) + encode(object({{"Reset", makePropertyValue<bool>(false)},
                                                            {"reset", number(0)}})),
         {"play clip|0|-1|reset|-"}},
        // A Null ends the argument list: the later arguments are not read.
        {"play", s("clip") + encode(TAmfObjectPtr()) + n(5), {"play clip|-2|-1000|reset|-"}},
        {"publish", s("mine") + s("LIVE"), {"publish mine|LIVE"}},
        {"publish", s("mine") + s("record"), {"publish mine|live"}},
        {"publish", s("mine"), {"publish mine|live"}},
        {"publish", b(false), {"unpublish"}},
        {"publish", b(true), {}},
        {"closeStream", "", {"stop"}},
        {"deleteStream", n(1), {"close"}},
        {"seek", n(2500), {"seek 2500"}},
        {"seekRaw", n(2500), {}},
        {"receiveAudio", b(false), {"receive 8 off"}},
        {"receiveVideo", b(true), {"receive 9 on"}},
    };
    // The trace names the command and prints its arguments in hex, so a failing row can be told
    // apart from the others.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + toHex(c.arguments));
        EXPECT_EQ(after(c.name, c.arguments), c.expected);
    }
    // "receiveAudio" informs the sink only: the stream still receives audio.
    subChannel->deliver(Audio, "a", 1);
    // The media count is 1 even though an earlier row turned audio off.
    EXPECT_EQ(sink->media().size(), 1u);
}

TEST_F(ServerStream, RawPauseStateFollowsThePeer)
{
    // The second digit of a pause call is the state left by the previous pause or pauseRaw. After
    // pauseRaw true, pause true gives "11". Pause false then gives "01", and the next pause true
    // gives "10".
    EXPECT_EQ(after("pauseRaw", b(true) + n(1500)), Calls{});
    EXPECT_EQ(after("pause", b(true)), Calls{"pause 11"});
    EXPECT_EQ(after("pause", b(false)), Calls{"pause 01"});
    EXPECT_EQ(after("pause", b(true)), Calls{"pause 10"});
    // A raw pause without its time reads the time as 0.
    ScopedLogger logger(NsCommon::LogTrace);
    EXPECT_EQ(after("pauseRaw", b(true)), Calls{});
    EXPECT_EQ(after("pause", b(true)), Calls{"pause 11"});
    bool logged = false;
    // The whole log is searched, not only its last record, because other trace records may come
    // after it.
    for (const auto& record : logger->records()) {
        logged |= record.text == "[NetStream]: Received client-pause command with pause time as 0";
    }
    EXPECT_TRUE(logged);
}

TEST_F(ServerStream, CommandsWithoutArgumentsAreIgnoredWithAWarning)
{
    // For each command, an empty argument list and a lone Null both count as no arguments.
    for (const char* name : {"publish", "play", "pause", "pauseRaw", "seek", "seekRaw", "receiveAudio", "receiveVideo"}) {
        SCOPED_TRACE(name);
        ScopedLogger logger(NsCommon::LogAssert);
        EXPECT_EQ(after(name, ""), Calls{});
        EXPECT_EQ(after(name, encode(TAmfObjectPtr())), Calls{});
        const auto records = logger->records();
        // The assertion stops the loop before back() is called on an empty list.
        ASSERT_FALSE(records.empty());
        EXPECT_NE(records.back().text.find("command received with no arguments. Ignoring the command."),
                  std::string::npos)
            << records.back().text;
    }
    // An ignored command gets no reply from the stream.
    EXPECT_TRUE(subChannel->sent().empty());
}

TEST_F(ServerStream, ANamelessPlayIsAnsweredWithAnError)
{
    // An empty name gives no sink call. The stream sends the peer an onStatus error on data
    // priority with transaction id 0, and the description names stream 1 from SetUp.
    EXPECT_EQ(after("play", s("")), Calls{});
    ASSERT_EQ(subChannel->sent().size(), 1u);
    const auto sent = subChannel->sent()[0];
    EXPECT_EQ(sent.priority, PriorityData);
    auto format = NsKelCalvane::deserializeCommandFormat(sent.message->getPayload());
    EXPECT_EQ(format->m_name, "onStatus");
    EXPECT_EQ(format->m_transactionId, 0);
    EXPECT_EQ(toHex(contentOf(format->m_arguments)),
              toHex(encode(object({{"level", text("error")},
                                   {"code", text("NetStream.Play.Failed")},
                                   {"description", text("Invalid vardle object name (stream ID: 1)")}}))));
}
