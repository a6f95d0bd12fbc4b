// The handshake against independent RTMP peers on loopback: nginx's RTMP module as the server
// for our client role, ffmpeg as the client for our server role.

#include "ControllerTesting.h"
#include "HandshakeBlocks.h"
#include "PeerProcess.h"

#include <gtest/gtest.h>

#include <poll.h>

namespace {

using Clock = std::chrono::steady_clock;

// Runs `controller` over a connected socket until its handshake is done in both directions and
// `enough` says so (or the time runs out). Everything received is also kept in `received`.
bool driveOverSocket(NsTest::ControllerUnderTest& side, int fd, std::chrono::seconds timeout,
                     const std::function<bool()>& enough, std::string* received = nullptr)
{
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        while (auto bytes = side.controller->fetch()) {
            const std::string out = NsTest::contentOf(bytes);
            if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
                return false;
            }
        }
        if (side.controller->pushState() == 3 && side.controller->fetchState() == 3 && enough()) {
            return true;
        }
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, 50) > 0) {
            char buffer[8192];
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return false;
            }
            if (received) {
                received->append(buffer, static_cast<size_t>(n));
            }
            side.controller->push(NsTest::bufferOf({std::string(buffer, static_cast<size_t>(n))}));
        }
    }
    return false;
}

} // namespace

TEST(HandshakeWithPeers, ClientRoleAgainstNginx)
{
    NsTest::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
    const int fd = NsTest::connectToLoopbackPort(nginx.port());
    ASSERT_GE(fd, 0);

    NsTest::ControllerUnderTest client(false);
    client.controller->notifyDataReady();
    EXPECT_TRUE(driveOverSocket(client, fd, std::chrono::seconds(10), [] { return true; }));
    EXPECT_EQ(client.count(ProtocolHandshakeDone), 1u);

    // nginx keeps the connection: it does not close it after our reply.
    pollfd readable{fd, POLLIN, 0};
    if (poll(&readable, 1, 300) > 0) {
        char byte;
        EXPECT_GT(recv(fd, &byte, 1, MSG_DONTWAIT), 0) << nginx.errorLog();
    }
    close(fd);
    EXPECT_EQ(nginx.errorLog().find("handshake: "), std::string::npos) << nginx.errorLog();
}

TEST(HandshakeWithPeers, ServerRoleAgainstFfmpeg)
{
    int port = 0;
    const int listener = NsTest::listenOnLoopbackPort(port, 1);
    ASSERT_GE(listener, 0);
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/app/stream";

    NsTest::TempDir temp;
    NsTest::PeerProcess ffmpeg({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "debug", "-f", "lavfi", "-i",
                                "anullsrc=r=44100:cl=mono", "-t", "5", "-c:a", "aac", "-f", "flv", url},
                               temp / "ffmpeg.log");
    ASSERT_TRUE(ffmpeg.started());

    pollfd incoming{listener, POLLIN, 0};
    ASSERT_GT(poll(&incoming, 1, 20000), 0);
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    ASSERT_GE(fd, 0);

    NsTest::ControllerUnderTest server(true);
    std::string received;
    // After the handshake ffmpeg sends its connect command: wait until it has arrived.
    auto connectArrived = [&] {
        std::string data;
        for (const auto& bytes : server.upper->received) {
            data += NsTest::contentOf(bytes);
        }
        return data.find("connect") != std::string::npos;
    };
    EXPECT_TRUE(driveOverSocket(server, fd, std::chrono::seconds(20), connectArrived, &received));
    close(fd);

    // ffmpeg signs its C1 with the player key: our check finds the digest, so it got a digest reply.
    ASSERT_GE(received.size(), 1u + NsHandshake::kBlockSize);
    const NsHandshake::Bytes c1(received.begin() + 1, received.begin() + 1 + NsHandshake::kBlockSize);
    unsigned offset = 0;
    EXPECT_TRUE(NsHandshake::versionPasses(c1));
    EXPECT_TRUE(NsHandshake::findPeerDigest(c1, offset));
}
