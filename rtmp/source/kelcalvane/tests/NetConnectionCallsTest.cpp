// Calls to and from the server, streams, shared objects and options of a connection against
// a fake channel.

#include "CapturingLogger.h"
#include "NetConnectionFixture.h"

using namespace NsTest;

namespace {

// Takes ownership of each result buffer: it copies the bytes and then frees them with std::free,
// so answers must arrive in malloc'd memory.
class PlainHandler final : public IOnResultHandler {
public:
    void onResult(const char* data, unsigned length) override
    {
        results.push_back(std::string(data ? data : "", length));
        std::free(const_cast<char*>(data));
    }
    // Only the error code is kept, which is what the tests compare.
    void onError(const char* code, const char*, const char*) override { errors.push_back(code); }

    std::vector<std::string> results;
    std::vector<std::string> errors;
};

// Builds a server answer named `name` that carries the transaction id of the sent call, so the
// connection can match it to that call's registration.
std::string answerTo(const std::shared_ptr<IMessage>& call, const char* name, const std::string& values)
{
    return commandBody(name, commandHeader(call).second, nullptr, values);
}

// A host that holds client shared objects made by the test.
class FakeSharedObject final : public InertSharedObject<IClientSideSharedObject>,
                               public std::enable_shared_from_this<FakeSharedObject> {
public:
    // Answers the client-side interface only while `clientSide` is true; turning it off lets a
    // test make the connection refuse the object.
    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override
    {
        result.reset();
        if (id == IID_IClientSideSharedObject && clientSide) {
            NsCommon::answerInterface<IClientSideSharedObject>(result, this);
        }
    }
    // The setters only record what the connection hands over, so tests can check the sink, the
    // channel and each forwarded container.
    void setSink(std::weak_ptr<ISharedObjectSink> newSink) override { sink = newSink; }
    void onServerEvents(std::shared_ptr<ContainerCommand> container) override { containers.push_back(container); }
    void setChannel(std::shared_ptr<IChannel> newChannel) override { channel = newChannel; }

    bool clientSide = true;
    std::weak_ptr<ISharedObjectSink> sink;
    std::weak_ptr<IChannel> channel;
    std::vector<std::shared_ptr<ContainerCommand>> containers;
};

// Keeps objects by (name, persistent). Creating a key that already exists returns null, and
// finding an unknown key returns null.
class FakeHost final : public InertSubscriptions {
public:
    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId) override { result.reset(); }
    std::shared_ptr<ISharedObject> createSharedObject(std::string name, bool persistent,
                                                      std::weak_ptr<ISharedObjectSink> sink, bool) override
    {
        if (findSharedObject(name, persistent)) {
            return nullptr;
        }
        auto object = std::make_shared<FakeSharedObject>();
        object->sink = sink;
        objects[{name, persistent}] = object;
        return object;
    }
    std::shared_ptr<ISharedObject> findSharedObject(std::string name, bool persistent) override
    {
        auto found = objects.find({name, persistent});
        return found == objects.end() ? nullptr : found->second;
    }
    // Erases the first entry that holds `object`; returns false when no entry does.
    bool removeSharedObject(std::shared_ptr<ISharedObject> object) override
    {
        for (auto entry = objects.begin(); entry != objects.end(); ++entry) {
            if (entry->second == object) {
                objects.erase(entry);
                return true;
            }
        }
        return false;
    }

    std::map<std::pair<std::string, bool>, std::shared_ptr<FakeSharedObject>> objects;
};

// Carries no behaviour; separate instances only let a test tell which sink an object ended up
// with.
class NamedSink final : public InertSharedObjectSink {
};

} // namespace

TEST_F(NetConnectionFixture, CallsCarryIdsAndAnswersReachTheirObservers)
{
    // The logger counts assert-level lines; the repeated answer to "first" should produce exactly
    // one.
    ScopedLogger logger(NsCommon::LogAssert);
    connectAndAccept();
    auto first = std::make_shared<RecordingResultObserver>();
    auto second = std::make_shared<RecordingResultObserver>();
    const std::string arguments = encode(std::string("x"));
    connection->call("first", arguments.data(), static_cast<unsigned>(arguments.size()), first);
    const auto firstCall = channel().lastSent();
    connection->call("second", nullptr, 0, second);
    const auto secondCall = channel().lastSent();
    connection->call("noAnswer", nullptr, 0, nullptr);
    const auto unanswered = channel().lastSent();

    // Calls go out at control priority. Ids start at 2 because the connect used 1, and a call with
    // no observer is sent with id 0 because nothing will wait for its answer.
    EXPECT_EQ(firstCall.priority, PriorityControl);
    EXPECT_EQ(payloadOf(firstCall.message), commandBody("first", 2, nullptr, arguments));
    EXPECT_EQ(payloadOf(secondCall.message), commandBody("second", 3, nullptr));
    EXPECT_EQ(payloadOf(unanswered.message), commandBody("noAnswer", 0, nullptr));

    // Answers come back in the server's order, each once.
    const std::string values = encode(9.0);
    // The answers arrive in reverse order, and "first" is answered twice; the second answer finds
    // its registration already gone.
    channel().deliverCommand(answerTo(secondCall.message, "_error", values));
    channel().deliverCommand(answerTo(firstCall.message, "_result", values));
    channel().deliverCommand(answerTo(firstCall.message, "_result", values));
    ASSERT_EQ(first->answers().size(), 1u);
    EXPECT_EQ(first->answers()[0].response, kCommandResponseResult);
    // The answer data is 05 (an AMF0 null, standing for the absent command object) followed by the
    // values.
    EXPECT_EQ(first->answers()[0].data, hex("05") + values);
    ASSERT_EQ(second->answers().size(), 1u);
    EXPECT_EQ(second->answers()[0].response, kCommandResponseError);
    EXPECT_EQ(logger->count(), 1u); // the repeated answer found no entry
}

// The handler is passed as a raw pointer and must outlive the answers; a "_result" reaches
// onResult, and an "_error" reaches onError with the "code" from its information object.
TEST_F(NetConnectionFixture, APlainHandlerHearsAnAnswerThatComesLater)
{
    connectAndAccept();
    PlainHandler handler;
    ASSERT_TRUE(connection->call("later", nullptr, 0, &handler));
    const auto call = channel().lastSent();
    ASSERT_TRUE(connection->call("refused", nullptr, 0, &handler));
    const auto refused = channel().lastSent();
    channel().deliverCommand(answerTo(call.message, "_result", encode(1.0)));
    channel().deliverCommand(
        answerTo(refused.message, "_error", encode(object({{"code", text("NetConnection.Call.Failed")}}))));
    EXPECT_EQ(handler.results, std::vector<std::string>{hex("05") + encode(1.0)});
    EXPECT_EQ(handler.errors, std::vector<std::string>{"NetConnection.Call.Failed"});
}

// A call the connection refuses is answered at once with the reason: a full bound, or a
// connection that is closed (dropped a moment ago), which is no error of the server.
TEST_F(NetConnectionFixture, ARefusedCallIsAnsweredAtOnceWithItsReason)
{
    connectAndAccept();
    const struct {
        bool closed;
        const char* description;
        size_t errorLines;
    } cases[] = {
        {false, "Too much data waits unsent for the server", 1},
        {true, "The connection to the server is closed", 0},
    };
    // With sends refused, `closed` chooses the reason. The observer is answered at once with an
    // error whose data names NetConnection.Call.Failed and the description, and only the
    // full-bound case logs an error line.
    channel().refuseSends = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        ScopedLogger logger(NsCommon::LogError);
        channel().closed = c.closed;
        auto observer = std::make_shared<RecordingResultObserver>();
        EXPECT_FALSE(connection->call("refused", nullptr, 0, observer));
        ASSERT_EQ(observer->answers().size(), 1u);
        EXPECT_EQ(observer->answers()[0].response, kCommandResponseError);
        const std::string answer = observer->answers()[0].data;
        EXPECT_NE(answer.find("NetConnection.Call.Failed"), std::string::npos);
        EXPECT_NE(answer.find(c.description), std::string::npos);
        EXPECT_EQ(logger->count(), c.errorLines);
    }
}

// close(true) drops the pending registration, so a late answer reaches no handler and logs one
// assert-level line.
TEST_F(NetConnectionFixture, UnansweredCallsAreForgottenOnClose)
{
    connectAndAccept();
    PlainHandler handler;
    ASSERT_TRUE(connection->call("never", nullptr, 0, &handler));
    const auto call = channel().lastSent();
    connection->close(true);
    // An answer that still arrives finds no registration (and no wrapper around the handler).
    ScopedLogger logger(NsCommon::LogAssert);
    channel().deliverCommand(answerTo(call.message, "_result", ""));
    EXPECT_TRUE(handler.results.empty());
    EXPECT_EQ(logger->count(), 1u);
}

TEST_F(NetConnectionFixture, TheServersCallsReachTheSinkWithTheirAnswer)
{
    connectAndAccept();
    // A server call with id 0 expects no answer, so it comes without an answer object; the calls
    // with ids 5 and 6 get one.
    channel().deliverCommand(commandBody("notify", 0, nullptr, encode(4.0)));
    channel().deliverCommand(commandBody("ask", 5, nullptr, encode(std::string("q"))));
    channel().deliverCommand(commandBody("bare", 6, nullptr));
    const auto calls = sink->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].name, "notify");
    EXPECT_EQ(calls[0].data, encode(4.0));
    // Nine bytes: the AMF0 number marker and an eight-byte double. The data the sink receives is
    // the values alone, without the command name or id.
    EXPECT_EQ(calls[0].data.size(), 9u);
    EXPECT_FALSE(calls[0].answer);
    EXPECT_FALSE(calls[2].hadData);

    ASSERT_TRUE(calls[1].answer);
    const std::string reply = encode(std::string("a"));
    // The reply buffer is malloc'd because it is handed to the answer object.
    calls[1].answer->onResult(kCommandResponseResult, mallocCopy(reply), static_cast<unsigned>(reply.size()));
    const auto sent = channel().lastSent();
    EXPECT_EQ(sent.priority, PriorityData);
    EXPECT_EQ(payloadOf(sent.message), commandBody("_result", 5, nullptr, reply));
    // Answering `bare` with a success response and no data makes the connection send "_error" with
    // the server's id 6.
    calls[2].answer->onResult(kCommandResponseSuccess, nullptr, 0);
    EXPECT_EQ(payloadOf(channel().lastSent().message), commandBody("_error", 6, nullptr));

    // Data on stream 0 is consumed without effect.
    channel().deliver(Amf0Data, encode(std::string("onMetaData")));
    EXPECT_EQ(sink->calls().size(), 3u);
}

TEST_F(NetConnectionFixture, StreamsAreMadeOnlyWhenConnected)
{
    ScopedLogger logger(NsCommon::LogError);
    ASSERT_TRUE(connection->connect("rtmp://host/live", nullptr, 0));
    // After the handshake but before the server accepts, stream creation fails, logs an error,
    // sends nothing and never calls the stream factory.
    channel().fire(ChannelConnected);
    const size_t sentBefore = channel().sent().size();
    EXPECT_FALSE(connection->createNetStream({}));
    EXPECT_EQ(logger->records().back().text,
              "[NetConnection]: Stream creation failed since connection to the server is not yet established.");
    EXPECT_EQ(channel().sent().size(), sentBefore);
    EXPECT_TRUE(streams.empty());

    channel().deliverCommand(acceptance());
    auto first = connection->createNetStream({});
    const auto firstCall = channel().lastSent();
    auto second = connection->createNetStream({});
    const auto secondCall = channel().lastSent();
    ASSERT_TRUE(first && second);
    // Each stream gets its own sub-channel and its own createStream call, with ids 2 and 3.
    EXPECT_EQ(channel().subChannels.size(), 2u);
    EXPECT_EQ(firstCall.priority, PriorityControl);
    EXPECT_EQ(payloadOf(firstCall.message), commandBody("createStream", 2, nullptr));
    EXPECT_EQ(commandHeader(secondCall.message).second, 3);

    // The answer to the first createStream reaches the first fake stream, which the connection
    // registered as that call's observer.
    channel().deliverCommand(answerTo(firstCall.message, "_result", encode(1.0)));
    ASSERT_EQ(streams[0]->answers.size(), 1u);
    EXPECT_EQ(streams[0]->answers[0].data, hex("05") + encode(1.0));

    // Each removal of a stream that was created while connected calls deleteStream, including a
    // second removal of the same stream.
    connection->removeNetStream(first);
    EXPECT_EQ(streams[0]->deletions, 1);
    connection->removeNetStream(first); // no longer held
    EXPECT_EQ(streams[0]->deletions, 2);

    // After a drop, removal tells no server but lets the stream go: destruction no longer
    // deletes it.
    auto third = connection->createNetStream({});
    ASSERT_TRUE(third);
    // After the drop, removing `second` sends no deleteStream, and destroying the connection later
    // leaves it alone as well. `third` is still held, so destroying the connection deletes it
    // once.
    channel().fire(Disconnected);
    connection->removeNetStream(second);
    EXPECT_EQ(streams[1]->deletions, 0);
    connection.reset();
    EXPECT_EQ(streams[1]->deletions, 0);
    EXPECT_EQ(streams[2]->deletions, 1);
}

TEST_F(NetConnectionFixture, SharedObjectsComeFromTheHostWithTheChannel)
{
    auto host = std::make_shared<FakeHost>();
    // The host must be set before the connection is made, because the host factory is asked at
    // creation, so the fixture's connection is replaced.
    sharedObjectHost = host;
    connection = makeConnection(kAmfEncoding0);
    ScopedLogger logger(NsCommon::LogError);
    // Before the connection is accepted, creation fails and logs why.
    EXPECT_FALSE(connection->createSharedObject("so", false, {}));
    EXPECT_EQ(logger->records().back().text,
              "[NetConnection]: Shared object creation failed since connection to the server is not yet established");

    connectAndAccept();
    auto firstSink = std::make_shared<NamedSink>();
    auto secondSink = std::make_shared<NamedSink>();
    auto object = connection->createSharedObject("so", true, firstSink);
    ASSERT_TRUE(object);
    // Creating the same name and persistence again returns the existing object and moves it to the
    // newer sink.
    EXPECT_EQ(connection->createSharedObject("so", true, secondSink), object);
    auto fake = host->objects.at({"so", true});
    EXPECT_EQ(fake->sink.lock(), secondSink);
    EXPECT_EQ(fake->channel.lock().get(), &channel());

    // Messages reach the object of their name and persistence; others are ignored.
    const std::string clear = hex("00 00 00 01 00 00 00 02 00 00 00 00 08 00 00 00 00");
    // The payload is the object name, prefixed by its length, followed by the shared-object
    // events. Only the message for "so" is forwarded, as a container, to the matching object.
    channel().deliver(Amf0SharedObject, hex("00 02") + "so" + clear);
    channel().deliver(Amf0SharedObject, hex("00 05") + "other" + clear);
    EXPECT_EQ(fake->containers.size(), 1u);

    // Removal succeeds once; after it, messages for "so" are no longer forwarded.
    EXPECT_TRUE(connection->removeSharedObject(object));
    EXPECT_FALSE(connection->removeSharedObject(object));
    channel().deliver(Amf0SharedObject, hex("00 02") + "so" + clear);
    EXPECT_EQ(fake->containers.size(), 1u);

    // The host already holds "plain", but it does not answer the client-side interface, so the
    // connection refuses to hand it out.
    host->createSharedObject("plain", false, {}, false);
    host->objects.at({"plain", false})->clientSide = false;
    EXPECT_FALSE(connection->createSharedObject("plain", false, {}));
}

TEST_F(NetConnectionFixture, TransportOptionsNeedAnAcceptedConnection)
{
    ScopedLogger logger(NsCommon::LogError);
    // The interface is stored before connect and applied to the channel that connect makes.
    EXPECT_TRUE(connection->setNetworkInterface("127.0.0.2", "0"));
    ASSERT_TRUE(connection->connect("rtmp://host/live", nullptr, 0));
    EXPECT_EQ(channel().boundAddress, "127.0.0.2");
    EXPECT_EQ(channel().boundPort, "0");

    connection->setBufferSize(4096, 1);
    // Before acceptance, the buffer size and both timeouts are refused: getBufferSize gives 0, and
    // each refusal logs one line, in call order.
    EXPECT_EQ(connection->getBufferSize(1), 0u);
    EXPECT_FALSE(connection->setSendTimeout(5));
    EXPECT_FALSE(connection->setKeepAliveTimeout(5));
    const std::vector<std::string> refusals = {
        "[NetConnection]: Buffer Size cannot be set before establishing the connection with the server.",
        "[NetConnection]: Buffer Size cannot be retrieved before establishing the connection with the server.",
        "[NetConnection]: Send timeout cannot be set before establishing the connection with the server.",
        "[NetConnection]: KeepAlive timeout cannot be set before establishing the connection with the server.",
    };
    std::vector<std::string> logged;
    for (const auto& record : logger->records()) {
        logged.push_back(record.text);
    }
    EXPECT_EQ(logged, refusals);

    channel().fire(ChannelConnected);
    channel().deliverCommand(acceptance());
    connection->setBufferSize(4096, 1);
    EXPECT_EQ(connection->getBufferSize(1), 4096u);
    EXPECT_TRUE(connection->setSendTimeout(5));
    EXPECT_TRUE(connection->setKeepAliveTimeout(5));
    // Once the connection is accepted, the network interface can no longer be changed.
    EXPECT_FALSE(connection->setNetworkInterface("127.0.0.3", "0"));
    EXPECT_THROW(connection->notImplemented(), Exception);
}
