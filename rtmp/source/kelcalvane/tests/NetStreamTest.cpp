// A stream against a recording sub-channel: what it sends, how it takes its id, what reaches
// its sink, and how deleteStream tells the server.

#include "CapturingLogger.h"
#include "HeapUse.h"
#include "NetStreamImpl.h"
#include "StreamTesting.h"

#include "rtmp/Exception.h"
#include "rtmp/MessageHelpers.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>

using namespace NsTest;

namespace {

char* block(const std::string& bytes)
{
    // At least one byte is allocated, so an empty string still gives a real block. memcpy copies
    // nothing in that case.
    auto* copy = static_cast<char*>(std::malloc(bytes.size() ? bytes.size() : 1));
    std::memcpy(copy, bytes.data(), bytes.size());
    return copy;
}

// A default TAmfObjectPtr encodes as AMF Null, the first value of a createStream answer.
const TAmfObjectPtr kNull;

struct NetStreamTest : ::testing::Test {
    std::shared_ptr<RecordingSubChannel> subChannel = std::make_shared<RecordingSubChannel>();
    std::shared_ptr<RecordingStreamSink> sink = std::make_shared<RecordingStreamSink>();
    std::shared_ptr<INetStream> stream = createNetStream(subChannel, sink, false);

    // The stream takes createStream answers through its IResultObserver interface, which queryAs
    // finds.
    std::shared_ptr<IResultObserver> observer()
    {
        return NsCommon::queryAs<IResultObserver>(stream, IID_IResultObserver);
    }
    void answer(ECommandResponse response, const std::string& values)
    {
        // An empty answer is passed as nullptr with size 0 rather than as a block.
        observer()->onResult(response, values.empty() ? nullptr : block(values), static_cast<unsigned>(values.size()));
    }
    // Each call acts as the server's createStream answer: a Null, then the id, which defaults to
    // 1.
    void created(double id = 1) { answer(kCommandResponseResult, encode(kNull) + encode(id)); }

    // The name and the argument bytes of the index-th message sent.
    std::pair<std::string, std::string> command(size_t index)
    {
        // at() throws when no message has that index. A command with no arguments gives an empty
        // string.
        auto format = NsKelCalvane::deserializeCommandFormat(subChannel->sent().at(index).message->getPayload());
        return {format->m_name, format->m_arguments ? contentOf(format->m_arguments) : std::string()};
    }
    // With nothing sent, size() - 1 wraps around and at() throws.
    std::pair<std::string, std::string> lastCommand() { return command(subChannel->sent().size() - 1); }
};

} // namespace

TEST_F(NetStreamTest, WithoutAnIdNothingIsSent)
{
    ScopedLogger logger(NsCommon::LogError);
    // Before the createStream answer each operation returns false. Each logs an error that carries
    // code 19, except close, which fails quietly.
    EXPECT_FALSE(stream->play("a", 0, -1, true, false));
    EXPECT_FALSE(stream->publish("a", "live"));
    EXPECT_FALSE(stream->unpublish());
    EXPECT_FALSE(stream->seek(1));
    EXPECT_FALSE(stream->pause(true));
    EXPECT_FALSE(stream->close());
    EXPECT_FALSE(stream->send("m", block("x"), 1, 0));
    EXPECT_FALSE(stream->send("m", block("x"), 1));
    EXPECT_FALSE(stream->sendMessage(0, Audio, block("x"), 1));
    for (const auto& record : logger->records()) {
        EXPECT_NE(record.text.find(" 19"), std::string::npos) << record.text;
    }
    EXPECT_EQ(logger->count(), 8u); // every operation but close

    // The lambda returns true only when an Exception with code 19 is thrown. It returns false when
    // nothing is thrown, and any other exception passes through.
    auto throws19 = [](auto operation) {
        try {
            operation();
        } catch (const Exception& e) {
            return e.getCode() == 19;
        }
        return false;
    };
    // Operations with no success value to return signal the missing id by throwing instead.
    EXPECT_TRUE(throws19([&] { stream->receiveMedia(Audio, false); }));
    EXPECT_TRUE(throws19([&] { stream->getPendingMessageCount(); }));
    EXPECT_TRUE(throws19([&] { stream->sendUserControlEvent(StreamBegin); }));
    // Without an id, deleteStream sends and unregisters nothing, and the id stays 0.
    stream->deleteStream();
    EXPECT_TRUE(subChannel->actions().empty());
    EXPECT_EQ(stream->getStreamId(), 0u);
}

// A browser's session ends by closing its streams, whether or not the server ever gave them
// their id and whether or not the connection is still there.
TEST_F(NetStreamTest, ClosingAStreamWithoutItsIdIsQuiet)
{
    ScopedLogger logger(NsCommon::LogError);
    // close fails before the id arrives and after deleteStream. It succeeds only between the two,
    // and no step logs an error.
    EXPECT_FALSE(stream->close());
    created(3);
    ASSERT_TRUE(stream->close());
    stream->deleteStream();
    const size_t sent = subChannel->sent().size();
    EXPECT_FALSE(stream->close());
    EXPECT_EQ(subChannel->sent().size(), sent);
    EXPECT_EQ(logger->count(), 0u);
}

TEST_F(NetStreamTest, TheCreateStreamAnswerGivesTheId)
{
    created(1);
    EXPECT_EQ(stream->getStreamId(), 1u);
    // The answer sets the id on the stream and on its sub-channel, and it reports StreamCreated to
    // the sink.
    EXPECT_EQ(subChannel->getStreamId(), 1);
    EXPECT_EQ(sink->calls(), std::vector<std::string>{"status Success|status|StreamCreated|"});
    EXPECT_EQ(stream->getPendingMessageCount(), 7u);
}

TEST_F(NetStreamTest, UnusableStreamIdsAreRefused)
{
    // The logged text shows where an answer was refused. "result buffer" means the leading object
    // could not be read, and "result Id" means no number followed it. "Refusing" means the number
    // was not a whole value from 1 to 16777215. For example, 2^24 is 16777216, one past the
    // largest three-byte value.
    const struct {
        const char* label;
        std::string values;
        const char* logged;
    } cases[] = {
        {"a string", encode(kNull) + encode(std::string("1")), "while parsing result Id"},
        {"nothing after the object", encode(kNull), "while parsing result Id"},
        {"no object", encode(std::string("x")), "while parsing result buffer"},
        {"NaN", encode(kNull) + encode(std::numeric_limits<double>::quiet_NaN()), "Refusing the stream id"},
        {"infinity", encode(kNull) + encode(std::numeric_limits<double>::infinity()), "Refusing the stream id"},
        {"1e20", encode(kNull) + encode(1e20), "Refusing the stream id"},
        {"0", encode(kNull) + encode(0.0), "Refusing the stream id"},
        {"-1", encode(kNull) + encode(-1.0), "Refusing the stream id"},
        {"1.5", encode(kNull) + encode(1.5), "Refusing the stream id"},
        {"2^24", encode(kNull) + encode(16777216.0), "Refusing the stream id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScopedLogger logger(NsCommon::LogError);
        // A new stream for each case keeps an id refused in one case from affecting the next.
        auto fresh = std::make_shared<RecordingSubChannel>();
        auto freshSink = std::make_shared<RecordingStreamSink>();
        auto freshStream = createNetStream(fresh, freshSink, false);
        auto values = c.values;
        NsCommon::queryAs<IResultObserver>(freshStream, IID_IResultObserver)
            ->onResult(kCommandResponseResult, block(values), static_cast<unsigned>(values.size()));
        EXPECT_EQ(freshStream->getStreamId(), 0u);
        EXPECT_EQ(fresh->getStreamId(), 0);
        // The sink learns that the stream has no id.
        ASSERT_EQ(freshSink->calls().size(), 1u);
        // rfind with position 0 checks that the sink's only call starts with this prefix.
        EXPECT_EQ(freshSink->calls()[0].rfind("status Failed|error|StreamCreateFailed|", 0), 0u)
            << freshSink->calls()[0];
        ASSERT_GE(logger->count(), 1u);
        EXPECT_NE(logger->records().back().text.find(c.logged), std::string::npos) << logger->records().back().text;
    }
    // The largest id the chunk header carries is taken; one the connection refuses is not.
    created(16777215);
    EXPECT_EQ(stream->getStreamId(), 16777215u);
    auto refusing = std::make_shared<RecordingSubChannel>();
    // The recording sub-channel refuses id 3, so the stream keeps id 0 even though 3 is a valid
    // number.
    refusing->refusedStreamId = 3;
    auto refused = createNetStream(refusing, sink, false);
    auto values = encode(kNull) + encode(3.0);
    NsCommon::queryAs<IResultObserver>(refused, IID_IResultObserver)
        ->onResult(kCommandResponseResult, block(values), static_cast<unsigned>(values.size()));
    EXPECT_EQ(refused->getStreamId(), 0u);
}

TEST_F(NetStreamTest, AnErrorAnswerReportsItsTexts)
{
    // The object has "code" twice. The later value, NetStream.Create.Failed, is the one the sink
    // gets, along with the level and description.
    answer(kCommandResponseError,
           encode(kNull) + encode(object({{"level", text("error")},
                                          {"code", text("NetStream.Failed")},
                                          {"description", text("no")},
                                          {"code", text("NetStream.Create.Failed")}})));
    EXPECT_EQ(sink->calls(), std::vector<std::string>{"status NetStream.Create.Failed|error|no|"});
    EXPECT_EQ(stream->getStreamId(), 0u);
}

TEST_F(NetStreamTest, StreamCommandsCarryTheirArguments)
{
    created(1);
    // Start and duration are given in seconds and sent in milliseconds, so -2 becomes -2000, -1
    // becomes -1000 and 5 becomes 5000. The reset and ignore flags become one number: true,false
    // gives 1, false,true gives 2 and true,true gives 3. Unpublish is a publish command with
    // false, and close sends closeStream with no arguments.
    const struct {
        std::function<bool()> operation;
        std::string name;
        std::string arguments;
    } cases[] = {
        {[&] { return stream->play("clip", -2, -1, true, false); }, "play",
         encode(std::string("clip")) + encode(-2000.0) + encode(-1000.0) + encode(1.0)},
        {[&] { return stream->play("clip", 0, 5, false, true); }, "play",
         encode(std::string("clip")) + encode(0.0) + encode(5000.0) + encode(2.0)},
        {[&] { return stream->play("clip", 0, 5, true, true); }, "play",
         encode(std::string("clip")) + encode(0.0) + encode(5000.0) + encode(3.0)},
        {[&] { return stream->publish("mine", ""); }, "publish", encode(std::string("mine")) + encode(std::string(""))},
        {[&] { return stream->unpublish(); }, "publish", encode(false)},
        {[&] { return stream->close(); }, "closeStream", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.operation());
        const auto sent = subChannel->sent().back();
        // Every stream command goes on control priority, on message stream 1, with transaction id
        // 0.
        EXPECT_EQ(sent.priority, PriorityControl);
        EXPECT_EQ(getPropertyValue<unsigned>(sent.message, PropMessageStreamId), 1u);
        EXPECT_EQ(commandHeader(sent.message).second, 0);
        EXPECT_EQ(lastCommand().first, c.name);
        EXPECT_EQ(toHex(lastCommand().second), toHex(c.arguments));
    }
    ScopedLogger logger(NsCommon::LogError);
    const size_t before = subChannel->sent().size();
    // An empty play name and a null publish name are refused before anything is sent. Each logs
    // one error, and the play error carries code 18.
    EXPECT_FALSE(stream->play("", 0, 0, true, false));
    EXPECT_FALSE(stream->publish(nullptr, "live"));
    EXPECT_EQ(subChannel->sent().size(), before);
    ASSERT_EQ(logger->count(), 2u);
    EXPECT_EQ(logger->records()[0].text, "[NetStream]: Exception encountered in play() 18");
}

// A command the connection refuses is reported as not sent; the same commands go once the
// connection takes them again.
TEST_F(NetStreamTest, CommandsTheConnectionRefusesAreReportedAsNotSent)
{
    // A refused send is not recorded. Each operation fails once and then succeeds, so the sent
    // count equals the number of cases.
    created(1);
    const struct {
        const char* name;
        std::function<bool()> operation;
    } cases[] = {
        {"play", [&] { return stream->play("clip", -2, -1, true, false); }},
        {"publish", [&] { return stream->publish("mine", "live"); }},
        {"unpublish", [&] { return stream->unpublish(); }},
        {"seek", [&] { return stream->seek(1000); }},
        {"pause", [&] { return stream->pause(true); }},
        {"close", [&] { return stream->close(); }},
    };
    ScopedLogger logger(NsCommon::LogError);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        subChannel->refuseSends = true;
        EXPECT_FALSE(c.operation());
        subChannel->refuseSends = false;
        EXPECT_TRUE(c.operation());
    }
    EXPECT_EQ(subChannel->sent().size(), std::size(cases));
}

// A server may answer a play with media on message stream 0 at once, before the playing thread
// is back, and such media go only to a stream that plays: the stream plays from the moment its
// command leaves, and not after a play that was refused.
TEST_F(NetStreamTest, AStreamPlaysFromTheMomentItsPlayCommandLeaves)
{
    created(1);
    const auto playing = std::dynamic_pointer_cast<NetStream>(stream);
    ASSERT_TRUE(playing);
    std::vector<bool> whileSent;
    // The hook runs while the play command is being sent. It sees isPlaying already true, so media
    // answered at once is not dropped.
    subChannel->whileSending = [&] { whileSent.push_back(playing->isPlaying()); };
    EXPECT_TRUE(stream->play("clip", 0, -1, true, false));
    subChannel->whileSending = nullptr;
    EXPECT_EQ(whileSent, std::vector<bool>{true});
    EXPECT_TRUE(playing->isPlaying());
    EXPECT_TRUE(stream->close());
    EXPECT_FALSE(playing->isPlaying());

    ScopedLogger logger(NsCommon::LogError);
    // A refused play leaves the stream not playing.
    subChannel->refuseSends = true;
    EXPECT_FALSE(stream->play("clip", 0, -1, true, false));
    EXPECT_FALSE(playing->isPlaying());
}

// A connection that refuses because it is closed is no server that does not read: nothing is
// logged as an error, and the stream tells the two apart.
TEST_F(NetStreamTest, CommandsRefusedByAClosedConnectionAreNoErrors)
{
    created(1);
    subChannel->refuseSends = true;
    // With refuseSends on, the closed flag decides whether a refusal is logged. A closed
    // connection logs nothing. An open one logs one error for play and close together, because
    // close fails quietly.
    for (const bool closed : {true, false}) {
        SCOPED_TRACE(closed);
        ScopedLogger logger(NsCommon::LogError);
        subChannel->closed = closed;
        EXPECT_FALSE(stream->play("clip", 0, -1, true, false));
        EXPECT_FALSE(stream->close());
        EXPECT_EQ(stream->isConnectionClosed(), closed);
        EXPECT_EQ(logger->count(), closed ? 0u : 1u);
    }
    subChannel->closed = true;
    ScopedLogger logger(NsCommon::LogError);
    // deleteStream on a closed connection sends nothing and logs nothing.
    stream->deleteStream();
    EXPECT_EQ(logger->count(), 0u);
    EXPECT_TRUE(subChannel->sent().empty());
}

// A closed connection lets its streams go (deleteStream) while their owner may still send to
// them for a moment: that is dropped as on the closed connection, quietly. A stream deleted while
// its connection was open still reports what is sent to it afterwards.
TEST(NetStreamDeleted, WhatIsSentAfterItsConnectionClosedIsDroppedQuietly)
{
    for (const bool closed : {true, false}) {
        SCOPED_TRACE(closed ? "deleted with its closed connection" : "deleted on an open connection");
        auto subChannel = std::make_shared<RecordingSubChannel>();
        auto stream = createNetStream(subChannel, std::make_shared<RecordingStreamSink>(), false);
        const std::string created = encode(kNull) + encode(1.0);
        NsCommon::queryAs<IResultObserver>(stream, IID_IResultObserver)
            ->onResult(kCommandResponseResult, block(created), static_cast<unsigned>(created.size()));
        subChannel->closed = closed;
        stream->deleteStream();
        const size_t sentBefore = subChannel->sent().size();
        ScopedLogger logger(NsCommon::LogError);
        EXPECT_FALSE(stream->sendMessage(40, Audio, block("\x62 frame"), 7));
        EXPECT_FALSE(stream->sendMessage(80, Video, block("\x17 frame"), 7));
        EXPECT_FALSE(stream->send("@setDataFrame", nullptr, 0));
        // A stream deleted with its connection closed drops these sends without a log. One deleted
        // on an open connection logs each of the three.
        EXPECT_EQ(logger->count(), closed ? 0u : 3u);
        EXPECT_EQ(subChannel->sent().size(), sentBefore);
    }
}

TEST_F(NetStreamTest, PauseSendsTheLastTimestamp)
{
    created(1);
    // The seek time goes out as given, 12345.9.
    ASSERT_TRUE(stream->seek(12345.9));
    EXPECT_EQ(toHex(lastCommand().second), toHex(encode(12345.9)));
    ASSERT_TRUE(stream->pause(true));
    // Pause sends the last timestamp, truncated from 12345.9 to 12345. After audio with timestamp
    // 5000 arrives, unpause sends 5000.
    EXPECT_EQ(toHex(lastCommand().second), toHex(encode(true) + encode(12345.0)));
    subChannel->deliver(Audio, "\xAF\x01", 5000);
    ASSERT_TRUE(stream->pause(false));
    EXPECT_EQ(toHex(lastCommand().second), toHex(encode(false) + encode(5000.0)));
    // A NaN seek time is refused.
    EXPECT_FALSE(stream->seek(std::numeric_limits<double>::quiet_NaN()));
}

TEST_F(NetStreamTest, ReceptionFlagsFilterWhatReachesTheSink)
{
    created(1);
    const size_t before = subChannel->sent().size();
    // Turning off data sends no command, but data messages stop reaching the sink.
    stream->receiveMedia(Amf0Data, false);
    EXPECT_EQ(subChannel->sent().size(), before);
    subChannel->deliver(Amf0Data, encode(std::string("onMeta")) + encode(1.0));
    EXPECT_TRUE(sink->calls().size() == 1); // only StreamCreated

    // Audio and video are turned off with receiveAudio and receiveVideo. Video keeps arriving
    // until its own flag is off, so only "v" at 20 and "w" at 30 get through.
    stream->receiveMedia(Audio, false);
    EXPECT_EQ(lastCommand(), std::make_pair(std::string("receiveAudio"), encode(false)));
    subChannel->deliver(Audio, "a", 10);
    subChannel->deliver(Video, "v", 20);
    subChannel->deliver(Video, "w", 30);
    stream->receiveMedia(Video, false);
    EXPECT_EQ(lastCommand(), std::make_pair(std::string("receiveVideo"), encode(false)));
    subChannel->deliver(Video, "x", 40);
    const auto media = sink->media();
    ASSERT_EQ(media.size(), 2u);
    EXPECT_EQ(media[0].bytes, "v");
    EXPECT_EQ(media[0].timestamp, 20u);
    EXPECT_EQ(media[1].type, static_cast<unsigned>(Video));
}

TEST_F(NetStreamTest, DataAndMediaAreSentWithTheirPriorities)
{
    created(1);
    ASSERT_TRUE(stream->sendMessage(100, Audio, block("a"), 1));
    ASSERT_TRUE(stream->sendMessage(101, Video, block("v"), 1));
    ASSERT_TRUE(stream->sendMessage(102, Amf0Data, block("d"), 1));
    // Here a timestamp of 7.9 is sent as 7. The payload is the name followed by the argument
    // bytes, on data priority.
    ASSERT_TRUE(stream->send("onText", block(encode(std::string("hi"))), 5, 7.9));
    // Without a timestamp, send frames the message as a command that deserializeCommandFormat can
    // read, also on data priority.
    ASSERT_TRUE(stream->send("remote", block(encode(1.0)), 9));
    const auto sent = subChannel->sent();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0].priority, PriorityAudio);
    EXPECT_EQ(sent[1].priority, PriorityVideo);
    EXPECT_EQ(sent[2].priority, PriorityData);
    EXPECT_EQ(payloadOf(sent[1].message), "v");
    EXPECT_EQ(getPropertyValue<unsigned>(sent[1].message, PropTimestamp), 101u);
    EXPECT_EQ(toHex(payloadOf(sent[3].message)), toHex(encode(std::string("onText")) + encode(std::string("hi"))));
    EXPECT_EQ(getPropertyValue<unsigned>(sent[3].message, PropTimestamp), 7u);
    EXPECT_EQ(sent[3].priority, PriorityData);
    EXPECT_EQ(command(4), std::make_pair(std::string("remote"), encode(1.0)));
    EXPECT_EQ(sent[4].priority, PriorityData);

    auto equalSubChannel = std::make_shared<RecordingSubChannel>();
    // A stream created with true sends audio and video on data priority too.
    auto equal = createNetStream(equalSubChannel, sink, true);
    auto values = encode(kNull) + encode(2.0);
    NsCommon::queryAs<IResultObserver>(equal, IID_IResultObserver)
        ->onResult(kCommandResponseResult, block(values), static_cast<unsigned>(values.size()));
    ASSERT_TRUE(equal->sendMessage(0, Audio, block("a"), 1));
    ASSERT_TRUE(equal->sendMessage(0, Video, block("v"), 1));
    EXPECT_EQ(equalSubChannel->sent()[0].priority, PriorityData);
    EXPECT_EQ(equalSubChannel->sent()[1].priority, PriorityData);
}

TEST_F(NetStreamTest, UnsendableMessagesAreRefusedAndReleased)
{
    created(1);
    ScopedLogger logger(NsCommon::LogError);
    // Each call hands over a block, which the stream releases when it refuses the call.
    const std::string large(1 << 20, 'b');
    const size_t heapBefore = heapBytesInUse();
    // The refused cases are: a command type through sendMessage, a timestamp that is negative, NaN
    // or 2^32 or more, and a negative size. For send, they are a null name and a negative or
    // infinite timestamp.
    EXPECT_FALSE(stream->sendMessage(0, Amf0Command, block(large), 1));
    EXPECT_FALSE(stream->sendMessage(-1, Audio, block(large), 1));
    EXPECT_FALSE(stream->sendMessage(std::numeric_limits<double>::quiet_NaN(), Audio, block(large), 1));
    EXPECT_FALSE(stream->sendMessage(4294967296.0, Video, block(large), 1));
    EXPECT_FALSE(stream->sendMessage(0, Video, block(large), -5));
    EXPECT_FALSE(stream->send(nullptr, block(large), 1, 0));
    EXPECT_FALSE(stream->send("m", block(large), 1, -1));
    EXPECT_FALSE(stream->send("m", block(large), 1, std::numeric_limits<double>::infinity()));
    EXPECT_TRUE(subChannel->sent().empty());
    EXPECT_LT(heapBytesInUse(), heapBefore + large.size()) << "a refused block was kept";
    // 4294967295, the largest 32-bit timestamp, is accepted.
    EXPECT_TRUE(stream->sendMessage(4294967295.0, Video, block("v"), 0)); // an empty message is sent
    EXPECT_EQ(getPropertyValue<unsigned>(subChannel->sent().back().message, PropTimestamp), 4294967295u);
}

TEST_F(NetStreamTest, UserControlEventsOfTheStreamKind)
{
    created(1);
    // Only stream events are sent, so the PingRequest is dropped.
    stream->sendUserControlEvent(StreamBegin);
    stream->sendUserControlEvent(PingRequest);
    stream->sendUserControlEvent(StreamIsLive);
    EXPECT_EQ(subChannel->userControlEvents(), (std::vector<EUserControlEventType>{StreamBegin, StreamIsLive}));
}

TEST_F(NetStreamTest, DeleteStreamTellsTheServerAfterDroppingQueuedMedia)
{
    created(5);
    ASSERT_TRUE(stream->sendMessage(0, Video, block("v"), 1));
    stream->deleteStream();
    // Queued media is dropped first; the commands are queued after it and before the stream
    // stops receiving.
    EXPECT_EQ(subChannel->actions(), (std::vector<std::string>{"send type 9", "discard", "send closeStream",
                                                               "send deleteStream", "unregister"}));
    // From index 1 on, the sent messages are the two commands. Index 0 is the video message that
    // was queued first.
    const auto sent = subChannel->sent();
    for (size_t i = 1; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].priority, PriorityControl);
        EXPECT_EQ(getPropertyValue<unsigned>(sent[i].message, PropMessageStreamId), 5u);
        EXPECT_EQ(commandHeader(sent[i].message).second, 0);
    }
    EXPECT_EQ(command(1), std::make_pair(std::string("closeStream"), std::string()));
    // deleteStream carries the stream's own id, 5.
    EXPECT_EQ(command(2), std::make_pair(std::string("deleteStream"), encode(5.0)));
    // Gone for good: sending fails, a second delete does nothing, a late answer is ignored.
    ScopedLogger logger(NsCommon::LogError);
    // After deleteStream, play fails and logs one error. A second delete adds no actions. A late
    // answer with 6 is logged and ignored, so the id stays 5.
    EXPECT_FALSE(stream->play("a", 0, 0, true, false));
    stream->deleteStream();
    EXPECT_EQ(subChannel->actions().size(), 5u);
    created(6);
    EXPECT_EQ(stream->getStreamId(), 5u);
    ASSERT_EQ(logger->count(), 2u);
    EXPECT_EQ(logger->records()[1].text, "[NetStream]: Ignoring a createStream answer that came after deleteStream");
}

TEST_F(NetStreamTest, DataMessagesReachTheSink)
{
    created(1);
    // An ECMA array with one item, width 160, stands in as the metadata.
    auto array = std::make_shared<NsKelCommon::NsAmf::TEcmaArray>();
    array->m_count = 1;
    array->m_items->emplace_back("width", number(160));
    const std::string arrayBytes = encode(array);
    const std::string status =
        encode(object({{"level", text("status")}, {"code", text("NetStream.Play.Start")}, {"description", text("go")}}));
    // The sink receives onMetaData as data with the array's raw bytes. onStatus and _error both
    // become status calls, and onPlayStatus becomes a playStatus call. A name with nothing after
    // it gives data with empty arguments. A message whose first value is not a string is dropped.
    // Amf3Data with a leading zero byte is read like AMF0.
    subChannel->deliver(Amf0Data, encode(std::string("onMetaData")) + arrayBytes);
    subChannel->deliver(Amf0Data, encode(std::string("onStatus")) + status);
    subChannel->deliver(Amf0Data, encode(std::string("_error")) + status);
    subChannel->deliver(Amf0Data, encode(std::string("onPlayStatus")) + status);
    subChannel->deliver(Amf0Data, encode(std::string("bare")));
    subChannel->deliver(Amf0Data, encode(3.0) + encode(std::string("dropped")));
    subChannel->deliver(Amf3Data, std::string(1, '\0') + encode(std::string("onStatus")) + status);
    {
        ScopedLogger logger(NsCommon::LogError);
        // A number in place of the status object cannot be read as status arguments.
        subChannel->deliver(Amf0Data, encode(std::string("onStatus")) + encode(1.0));
        EXPECT_EQ(logger->records().back().text, "[NetStream]: Encountered amf deserialization error in onData while "
                                                 "parsing onStatus/_error/onPlayStatus arguments");
        // The string's declared length runs past the bytes given, so the name cannot be read.
        subChannel->deliver(Amf0Data, std::string("\x02\x00\x09on", 5));
        EXPECT_EQ(logger->records().back().text,
                  "[NetStream]: Encountered amf deserialization error in onData while parsing command name");
    }
    // Under API version 0, onPlayStatus reaches the sink as a status call, the last entry below.
    // The version is set back to 1 afterwards so that other tests are not affected.
    setApiVersion(kApiVersion0);
    subChannel->deliver(Amf0Data, encode(std::string("onPlayStatus")) + status);
    setApiVersion(kApiVersion1);
    EXPECT_EQ(sink->calls(), (std::vector<std::string>{
                                 "status Success|status|StreamCreated|",
                                 "data onMetaData|" + toHex(arrayBytes),
                                 "status NetStream.Play.Start|status|go|",
                                 "status NetStream.Play.Start|status|go|",
                                 "playStatus NetStream.Play.Start|status",
                                 "data bare|",
                                 "status NetStream.Play.Start|status|go|",
                             }));
}

TEST_F(NetStreamTest, CommandsOnTheStream)
{
    created(1);
    const std::string status =
        encode(object({{"level", text("status")}, {"code", text("NetStream.Publish.Start")}}));
    // An onStatus command without a description gives an empty field. Any other command reaches
    // the sink as data with its argument bytes, or with none.
    subChannel->deliver(Amf0Command, commandBody("onStatus", 0, nullptr, status));
    subChannel->deliver(Amf0Command, commandBody("custom", 0, nullptr, encode(1.0) + encode(std::string("x"))));
    subChannel->deliver(Amf0Command, commandBody("empty", 0, nullptr));
    EXPECT_EQ(sink->calls(), (std::vector<std::string>{
                                 "status Success|status|StreamCreated|",
                                 "status NetStream.Publish.Start|status||",
                                 "data custom|" + toHex(encode(1.0) + encode(std::string("x"))),
                                 "data empty|",
                             }));
}

TEST_F(NetStreamTest, AnExpiredSinkHearsNothing)
{
    created(1);
    // Once the sink has expired, audio, data and a play command are each delivered to no one.
    sink.reset();
    // The blocks are released (LeakSanitizer).
    subChannel->deliver(Audio, "a", 1);
    subChannel->deliver(Amf0Data, encode(std::string("x")) + encode(1.0));
    subChannel->deliver(Amf0Command, commandBody("play", 0, nullptr, encode(std::string("a"))));
}
