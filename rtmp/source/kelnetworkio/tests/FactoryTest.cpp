// The factories and the operations that need no peer.

#include "CapturingLogger.h"
#include "NetworkTesting.h"
#include "posix/ConnectionIO.h"
#include "connectionlistener/posix/HttpConnectionListener.h"
#include "connectionlistener/posix/RtmpConnectionListener.h"
#include "posix/SecuredConnectionIO.h"

#include "rtmp/ConnectionListener.h"
#include "rtmp/Exception.h"
#include "rtmp/TlsOptions.h"

#include <gtest/gtest.h>

namespace {

// Returns the code of an Exception thrown by the call, or -1 if the call returns normally; any
// other thrown type passes through to the test.
int exceptionCode(const std::function<void()>& call)
{
    try {
        call();
    } catch (Exception& e) {
        return e.getCode();
    }
    return -1;
}

} // namespace

TEST(NetworkIOFactory, MakesTheTransportOfEachProtocol)
{
    EXPECT_NE(std::dynamic_pointer_cast<ConnectionIO>(createNetworkIO(ProtocolRtmp, NetworkIOStream)), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<ConnectionIO>(createNetworkIO(ProtocolRtmpt, NetworkIOStream)), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<SecuredConnectionIO>(createNetworkIO(ProtocolRtmps, NetworkIOStream)),
              nullptr);
    // An unknown protocol and a type other than NetworkIOStream (value 1) both fail with code 34.
    EXPECT_EQ(exceptionCode([] { createNetworkIO(ProtocolNone, NetworkIOStream); }), 34);
    EXPECT_EQ(exceptionCode([] { createNetworkIO(ProtocolRtmp, static_cast<ENetworkIOType>(1)); }), 34);
}

TEST(NetworkIOFactory, ConnectionsAnswerTheirInterfaces)
{
    auto connection = createNetworkIO(ProtocolRtmp, NetworkIOStream);
    std::shared_ptr<IInterface> answer;
    // Each of these three ids must yield a non-null answer. The same pointer is reused at the
    // IID_IBytesSink query, so that check also expects the call to clear an answer left from
    // before.
    for (EInterfaceId id : {IID_IEventSource, IID_IEventObserver, IID_INetworkIO}) {
        connection->queryInterface(answer, id);
        EXPECT_TRUE(answer) << id;
    }
    connection->queryInterface(answer, IID_IBytesSink);
    EXPECT_FALSE(answer);
}

TEST(ListenerFactory, MakesTheRtmpAndTheHttpListener)
{
    EXPECT_NE(std::dynamic_pointer_cast<RtmpConnectionListener>(createListener(ProtocolRtmp, ListenerStandard)),
              nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<HttpConnectionListener>(createListener(ProtocolRtmpt, ListenerStandard)),
              nullptr);
    // An unknown listener type yields a null listener rather than an exception. Rtmps with the
    // standard type throws code 34.
    EXPECT_EQ(createListener(ProtocolRtmp, static_cast<EListenerType>(1)), nullptr);
    EXPECT_EQ(createListener(ProtocolRtmpt, static_cast<EListenerType>(1)), nullptr);
    EXPECT_EQ(exceptionCode([] { createListener(ProtocolRtmps, ListenerStandard); }), 34);
}

TEST(ListenerFactory, RefusesPortsAboveTheRangeAndIgnoresOtherTypes)
{
    auto listener = createListener(ProtocolRtmp, ListenerStandard);
    // 70000 is above the highest TCP port, 65535, and is refused with code 7.
    EXPECT_EQ(exceptionCode([&] { listener->Listen(70000); }), 7);

    // A listener built with type 1 ignores Listen and stays in StateCreated.
    auto inert = std::make_shared<RtmpConnectionListener>(1);
    inert->Listen(1935);
    EXPECT_EQ(inert->state(), RtmpConnectionListener::StateCreated);
}

TEST(NetworkIO, OutputBufferSettings)
{
    auto connection = createNetworkIO(ProtocolRtmps, NetworkIOStream);
    // A new secured connection reports 16384 bytes for buffer index 0, and a set value is read
    // back unchanged.
    EXPECT_EQ(connection->GetOutputBuffer(0), 16384u);
    connection->SetOutputBuffer(4096, 0);
    EXPECT_EQ(connection->GetOutputBuffer(0), 4096u);

    // Index 2 is out of range, so the set is ignored and the get returns 0. Each of the two calls
    // logs one assertion line from securedconnectionio, and index 0 keeps 4096.
    NsTest::ScopedLogger logger(NsCommon::LogAssert);
    connection->SetOutputBuffer(1, 2);
    EXPECT_EQ(connection->GetOutputBuffer(2), 0u);
    EXPECT_EQ(connection->GetOutputBuffer(0), 4096u);
    EXPECT_EQ(logger->assertionLines("securedconnectionio").size(), 2u);
}

TEST(NetworkIO, DisconnectOfANewConnectionClosesAnAdoptedSocket)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd peer(pair[1]);
    auto connection = std::make_shared<ConnectionIO>();
    connection->AdoptSocket(pair[0]);

    NsTest::ScopedLogger logger(NsCommon::LogDetail);
    // The adopted socket was never connected, yet Disconnect still closes it, so the peer's recv
    // returns 0 for end of stream.
    connection->Disconnect(false);
    EXPECT_EQ(connection->state(), StreamConnection::StateDisconnected);
    char byte;
    EXPECT_EQ(recv(peer.get(), &byte, 1, 0), 0); // our end is closed

    // A second Disconnect does nothing beyond its entry line at detail level.
    logger->clear();
    connection->Disconnect(false);
    ASSERT_EQ(logger->count(), 1u);
    EXPECT_EQ(logger->records()[0].text, "[ConnectionIO]: Inside Disconnect");
}

TEST(NetworkIO, ReleasingANeverStartedConnectionClosesItsSocket)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd peer(pair[1]);
    // The temporary connection is released at the end of this statement, and its release closes
    // the adopted socket.
    std::make_shared<ConnectionIO>()->AdoptSocket(pair[0]);
    char byte;
    EXPECT_EQ(recv(peer.get(), &byte, 1, 0), 0);
}

TEST(TlsOptions, TheProcessWideDefaultIsWhatNewTlsConnectionsUse)
{
    // The defaults are saved so they can be restored: server verification on and no CA file.
    const TlsOptions saved = NsCommon::getDefaultTlsOptions();
    EXPECT_TRUE(saved.m_bVerifyServer);
    EXPECT_TRUE(saved.m_caFile.empty());
    TlsOptions changed;
    changed.m_caFile = "/nonexistent/ca.pem";
    NsCommon::setDefaultTlsOptions(changed);
    EXPECT_EQ(NsCommon::getDefaultTlsOptions().m_caFile, "/nonexistent/ca.pem");

    // The CA file cannot be read, so the connection fails before any address is tried.
    NsTest::ScopedLogger logger(NsCommon::LogError);
    // The defaults are restored right after creation, yet the connection still fails, because it
    // keeps the options in force when it was made.
    auto connection = createNetworkIO(ProtocolRtmps, NetworkIOStream);
    NsCommon::setDefaultTlsOptions(saved);
    auto observer = std::make_shared<NsTest::RecordingObserver>();
    subscribeEvent(connection, observer, "", AllEvents);
    // ConnectFailed has already arrived when Connect returns.
    connection->Connect("127.0.0.1", 1, "", "");
    EXPECT_EQ(NsTest::countEvents(*observer, ConnectFailed), 1u);
    bool logged = false;
    for (const auto& record : logger->records()) {
        logged |= record.text.find("/nonexistent/ca.pem") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}
