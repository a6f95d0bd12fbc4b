/*
 * Builds a connection through makeNetConnection with factories that record every FakeChannel and
 * FakeNetStream they make and return whatever shared-object host the test has set. The last
 * channel made is the current one, and tests drive it to stand in for the server. SetUp creates an
 * AMF0 connection; tests that need a host set `sharedObjectHost` and call makeConnection again.
 */
#pragma once
// A connection wired to fake neighbours: every channel it makes is a FakeChannel, streams come
// from a test's factory, shared objects from a test's host.

#include "NetConnectionImpl.h"
#include "NetConnectionTesting.h"

#include <gtest/gtest.h>

namespace NsTest {

// A stream that records its "createStream" answer and its deletion.
class FakeNetStream final : public INetStream, public IResultObserver, public std::enable_shared_from_this<FakeNetStream> {
public:
    // Both interfaces are answered so the connection can use the stream as the observer of its own
    // createStream answer.
    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override
    {
        result.reset();
        if (id == IID_INetStream) {
            NsCommon::answerInterface<INetStream>(result, this);
        } else if (id == IID_IResultObserver) {
            NsCommon::answerInterface<IResultObserver>(result, this);
        }
    }
    void deleteStream() override { ++deletions; }
    // Takes ownership of the answer buffer: it copies the bytes, then frees them.
    void onResult(ECommandResponse response, const char* data, unsigned length) override
    {
        answers.push_back({response, data ? std::string(data, length) : std::string()});
        std::free(const_cast<char*>(data));
    }

    int deletions = 0;
    std::vector<RecordingResultObserver::Answer> answers;
};

struct NetConnectionFixture : ::testing::Test {
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::vector<std::shared_ptr<FakeChannel>> channels;
    // Copied into each channel when it is created, so it must be set before connect.
    std::function<void(FakeChannel&)> onChannelConnect;
    std::vector<std::shared_ptr<FakeNetStream>> streams;
    std::shared_ptr<ISharedObjectHost> sharedObjectHost;
    std::shared_ptr<INetConnection> connection;

    void SetUp() override { connection = makeConnection(kAmfEncoding0); }

    std::shared_ptr<INetConnection> makeConnection(EAmfEncodingType encoding)
    {
        registerRtmpProtocols();
        NetConnectionServices services;
        // `channels` keeps every channel made alive, including channels from earlier connects.
        services.createChannel = [this] {
            auto channel = std::make_shared<FakeChannel>();
            channel->onConnect = onChannelConnect;
            channels.push_back(channel);
            return channel;
        };
        services.createStream = [this](std::shared_ptr<ISubChannel>, std::weak_ptr<INetStreamSink>, bool) {
            auto stream = std::make_shared<FakeNetStream>();
            streams.push_back(stream);
            return stream;
        };
        // Returns null unless the test has set a host.
        services.createSharedObjectHost = [this](std::string) { return sharedObjectHost; };
        return makeNetConnection(sink, encoding, services);
    }

    // Valid only after a connect has made a channel; otherwise the vector is empty.
    FakeChannel& channel() { return *channels.back(); }

    // The answer of a server that accepts: fmsVer in the command object, then the status.
    static std::string acceptance(double objectEncoding = 0)
    {
        // Transaction id 1 is the id of the connect command, so the connection takes this as the
        // answer to its connect.
        return commandBody("_result", 1, object({{"fmsVer", text("FMS/3,5,7,7009")}, {"capabilities", number(31)}}),
                           encode(object({{"level", text("status")},
                                          {"code", text("NetConnection.Connect.Success")},
                                          {"description", text("Connection succeeded.")},
                                          {"objectEncoding", number(objectEncoding)}})));
    }

    // Connects, completes the handshake and has the server accept.
    void connectAndAccept(const char* url = "rtmp://host/live")
    {
        // The gtest ASSERTs here end only this helper, not the test, when they fail. The steps
        // are: connect makes the channel, ChannelConnected stands for the finished handshake, and
        // then the server accepts.
        ASSERT_TRUE(connection->connect(url, nullptr, 0));
        channel().fire(ChannelConnected);
        channel().deliverCommand(acceptance());
        ASSERT_TRUE(connection->isConnected());
    }
};

} // namespace NsTest
