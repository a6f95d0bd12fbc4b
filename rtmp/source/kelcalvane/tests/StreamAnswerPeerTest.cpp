// Streams against a server scripted with the SDK's own server side that answers createStream
// badly (ids that cannot be used, answers that cannot be read, one id handed out twice) or goes
// on sending for a stream that was removed.

#include "CapturingLogger.h"
#include "ScriptedStreams.h"

#include <gtest/gtest.h>

using namespace NsTest;
using namespace std::chrono_literals;

// Drives a client stream against a scripted server whose createStream answers are unusable, then
// checks three things: the single status line each stream's sink records, the stream id the client
// kept, and which commands the server heard. The first test answers every request with id 1, so
// the second stream collides with the first. The second test runs one table of malformed answers.
// The third removes a stream and keeps sending media for it. Each test waits with eventually() for
// server-side counts, because the client and the scripted server run on their own threads.
TEST(StreamWithScriptedServer, AnIdInUseIsRefusedAndTheStreamWithItKeepsWorking)
{
    // Both createStream requests get id 1, so the second answer names an id the first stream
    // already holds.
    ScriptedStreams streams(ScriptedStreams::alwaysId(1));
    ScopedLogger quiet(NsCommon::LogLevel0);
    ASSERT_TRUE(streams.connect());
    auto firstSink = std::make_shared<RecordingStreamSink>();
    auto secondSink = std::make_shared<RecordingStreamSink>();
    auto first = streams.answeredStream(firstSink);
    ASSERT_TRUE(first);
    auto second = streams.answeredStream(secondSink);
    ASSERT_TRUE(second);
    EXPECT_EQ(firstSink->calls(), std::vector<std::string>{"status Success|status|StreamCreated|"});
    EXPECT_EQ(secondSink->calls(),
              std::vector<std::string>{"status Failed|error|StreamCreateFailed|The stream id 1 is already in use"});
    EXPECT_EQ(first->getStreamId(), 1u);
    // The refused stream keeps id 0, and the play check below depends on that to send nothing.
    EXPECT_EQ(second->getStreamId(), 0u);

    // The stream without an id sends nothing; the one with it plays and is deleted on the server.
    EXPECT_FALSE(second->play("refused", 0, -1, true, false));
    EXPECT_TRUE(first->play("accepted", 0, -1, true, false));
    ASSERT_TRUE(eventually([&] { return streams.heardByServer("play") == 1; }));
    // Only the stream with id 1 exists on the server, so removing both streams yields exactly one
    // deleteStream and one closeStream.
    streams.connection->removeNetStream(second);
    streams.connection->removeNetStream(first);
    ASSERT_TRUE(eventually([&] { return streams.heardByServer("deleteStream") == 1; }));
    EXPECT_EQ(streams.heardByServer("closeStream"), 1u);
    // Refusing one stream's id leaves the connection itself up.
    EXPECT_TRUE(streams.connection->isConnected());
}

TEST(StreamWithScriptedServer, ACreateStreamAnswerWithoutAUsableIdReachesTheSinkAsAFailure)
{
    struct Case {
        const char* name;
        ECommandResponse response;
        std::string values;
        std::string details;
    };
    // The four answers give an id of 0, a text instead of a number, no value at all, and an error
    // reply whose payload is a bare string. The details text must match the fourth field of the
    // sink's status line.
    const std::vector<Case> cases = {
        {"id 0", kCommandResponseResult, encode(0.0), "The createStream answer carries an invalid stream id"},
        {"a text", kCommandResponseResult, encode(std::string("1")), "The createStream answer carries no stream id"},
        {"no id", kCommandResponseResult, "", "The createStream answer carries no stream id"},
        {"a refusal without information", kCommandResponseError, encode(std::string("no")),
         "The createStream refusal cannot be read"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        ScriptedStreams streams([&](ScriptedRtmpServer& server, const CommandFormat& command) {
            // The reply reuses the request's transaction id, so the client pairs it with the
            // pending createStream.
            server.answer(command.m_transactionId, test.response, test.values);
        });
        ScopedLogger quiet(NsCommon::LogLevel0);
        ASSERT_TRUE(streams.connect());
        auto sink = std::make_shared<RecordingStreamSink>();
        auto stream = streams.answeredStream(sink);
        // A stream object is still returned even though creation failed; only its sink and its id
        // show the failure.
        ASSERT_TRUE(stream);
        EXPECT_EQ(sink->calls(), std::vector<std::string>{"status Failed|error|StreamCreateFailed|" + test.details});
        EXPECT_EQ(stream->getStreamId(), 0u);
        EXPECT_FALSE(stream->play("nothing", 0, -1, true, false));
    }
}

TEST(StreamWithScriptedServer, MediaForARemovedStreamIsDroppedWithOneLogLine)
{
    ScriptedStreams streams(ScriptedStreams::alwaysId(1));
    ScopedLogger logger(NsCommon::LogError);
    ASSERT_TRUE(streams.connect());
    auto sink = std::make_shared<RecordingStreamSink>();
    auto stream = streams.answeredStream(sink);
    ASSERT_TRUE(stream);
    streams.connection->removeNetStream(stream);
    // Waiting for deleteStream ensures the server's sends below arrive after the client has
    // removed the stream.
    ASSERT_TRUE(eventually([&] { return streams.heardByServer("deleteStream") == 1; }));
    // The server goes on sending on the stream, then calls on stream 0.
    for (unsigned i = 0; i < 500; ++i) {
        // 500 audio messages of 40 bytes each on stream 1, with timestamps 0, 20, … 9980.
        streams.server->sendBytes(Audio, std::string(40, 'a'), 1, i * 20);
    }
    streams.server->callClient("marker", "", nullptr);
    // The marker on stream 0 is the connection sink's only call, so once it arrives every earlier
    // audio message has been handled.
    ASSERT_TRUE(eventually([&] { return streams.connectionSink->calls().size() == 1; }));
    // All 500 dropped messages produce a single log line, not one per message.
    EXPECT_EQ(logger->countContaining("[RTMPMsg Interpreter]: Message sink not found"), 1u);
    EXPECT_TRUE(sink->media().empty());
}
