// Connection attempts that fail: each gives exactly one ConnectFailed, before Connect returns.

#include "CapturingLogger.h"
#include "NetworkTesting.h"
#include "PeerProcess.h"
#include "posix/StreamConnection.h"

#include <gtest/gtest.h>

namespace {

// One way to fail, with the state the connection must be left in. A refused connect leaves it
// closing; a failure to resolve the host or bind address leaves it created.
struct Failure {
    const char* name;
    EProtocolId protocol;
    std::string host;
    bool refusedPort; // the port is one that nothing listens on
    std::string bindAddress;
    std::string bindPort;
    StreamConnection::EState stateAfter;
};

class ConnectFailureTest : public testing::TestWithParam<Failure> {};

const Failure kFailures[] = {
    {"refused", ProtocolRtmp, "127.0.0.1", true, "", "", StreamConnection::StateClosing},
    {"refused_tls", ProtocolRtmps, "127.0.0.1", true, "", "", StreamConnection::StateClosing},
    {"unresolvable", ProtocolRtmp, "no-such-host.invalid", false, "", "", StreamConnection::StateCreated},
    {"unresolvable_tls", ProtocolRtmps, "no-such-host.invalid", false, "", "", StreamConnection::StateCreated},
    {"unresolvable_bind_address", ProtocolRtmp, "127.0.0.1", true, "bind.invalid", "0",
     StreamConnection::StateCreated},
};

} // namespace

TEST_P(ConnectFailureTest, FiresConnectFailedOnceWithHostAndPort)
{
    const auto& failure = GetParam();
    // In the unresolvable cases the port only has to come back in the event; 1935 is never
    // connected to, because resolution fails first.
    const NsTest::ReservedLoopbackPort refused;
    const int port = failure.refusedPort ? refused.port() : 1935;
    // Compared with the count after the attempt, so that equality shows the failed attempt closed
    // every socket it opened.
    const size_t descriptors = NsTest::openDescriptors();
    NsTest::ScopedLogger logger(NsCommon::LogError);
    auto connection = createNetworkIO(failure.protocol, NetworkIOStream);
    auto observer = std::make_shared<NsTest::RecordingObserver>();
    subscribeEvent(connection, observer, "", AllEvents);

    connection->Connect(failure.host, port, failure.bindAddress, failure.bindPort);

    const auto calls = observer->calls();
    // Exactly one event, the failure, carrying the host and port as they were given.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].id, ConnectFailed);
    EXPECT_EQ(getPropertyValue<std::string>(calls[0].properties, PropHost), failure.host);
    EXPECT_EQ(getPropertyValue<int>(calls[0].properties, PropPort), port);
    EXPECT_EQ(std::dynamic_pointer_cast<StreamConnection>(connection)->state(), failure.stateAfter);
    EXPECT_EQ(NsTest::openDescriptors(), descriptors);
    EXPECT_GE(logger->count(), 1u);

    // A connection is never reused.
    logger->clear();
    // After a refused attempt, a second Connect must fire nothing and log exactly the repeat
    // message. After a resolution failure the state is still created, and the outcome is not
    // checked.
    connection->Connect(failure.host, port, "", "");
    if (failure.stateAfter != StreamConnection::StateCreated) {
        EXPECT_EQ(observer->calls().size(), 1u);
        ASSERT_EQ(logger->count(), 1u);
        EXPECT_EQ(logger->records()[0].text, "Connection attempted again");
    }
}

INSTANTIATE_TEST_SUITE_P(Causes, ConnectFailureTest, testing::ValuesIn(kFailures),
                         [](const testing::TestParamInfo<Failure>& info) { return std::string(info.param.name); });

// The owner may disconnect from another thread just before its connect starts: that connect
// opens nothing and fails once, without an error of its own.
TEST(ConnectAfterDisconnect, FailsOnceAndOpensNothing)
{
    int port = 0;
    const int server = NsTest::listenOnLoopbackPort(port);
    ASSERT_GE(server, 0);
    NsTest::ScopedLogger logger(NsCommon::LogError);
    auto connection = createNetworkIO(ProtocolRtmp, NetworkIOStream);
    auto observer = std::make_shared<NsTest::RecordingObserver>();
    subscribeEvent(connection, observer, "", AllEvents);

    // The Disconnect comes first, so the connection is no longer new. The following Connect must
    // fail without connecting, which the poll on the listener below confirms.
    connection->Disconnect(true);
    connection->Connect("127.0.0.1", port, "", "");

    const auto calls = observer->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].id, ConnectFailed);
    EXPECT_EQ(getPropertyValue<int>(calls[0].properties, PropPort), port);
    // Failing because of an earlier Disconnect logs no error.
    EXPECT_EQ(logger->count(), 0u);
    pollfd waiting{server, POLLIN, 0};
    // A poll with zero timeout finds no pending connection on the listener, so no connect reached
    // it.
    EXPECT_EQ(poll(&waiting, 1, 0), 0) << "a connection reached the listener";
    close(server);
}
