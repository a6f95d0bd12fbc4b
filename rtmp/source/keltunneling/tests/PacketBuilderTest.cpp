// Cutting a byte stream of RTMPT requests or replies into whole messages.

#include "ByteBufferTesting.h"
#include "CapturingLogger.h"

#include "rtmp/Exception.h"
#include "rtmp/HttpMessage.h"
#include "rtmp/HttpPacketBuilder.h"

#include <gtest/gtest.h>

using namespace NsKelTunneling::NsHttp;
using NsTest::bufferOf;
using NsTest::contentOf;

namespace {

// kReplyA's body is the interval byte 0x01 plus "abc", 4 bytes; kReplyB's body is one byte.
const std::string kReplyA = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n\x01" "abc";
const std::string kReplyB = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n\x05";

// Drains every queued message and returns the payload texts in arrival order.
std::vector<std::string> bodies(IHttpPacketBuilder& builder)
{
    std::vector<std::string> result;
    while (builder.HasPacket()) {
        result.push_back(contentOf(getPropertyValue<std::shared_ptr<IByteBuffer>>(builder.PopPacket(), PropPayload)));
    }
    return result;
}

} // namespace

TEST(PacketBuilder, SeveralRepliesInOnePieceAndOneReplyByteByByte)
{
    auto builder = createHttpPacketBuilder();
    // Two whole replies are queued, and the start of the third is kept for the next Append.
    builder->Append(bufferOf({kReplyA + kReplyB + "HTTP/1.1 2"}), IHttpPacketBuilder::Replies);
    EXPECT_EQ(bodies(*builder), (std::vector<std::string>{"\x01" "abc", "\x05"}));
    // The header is now complete, but the one-byte body is missing, so nothing is queued yet.
    builder->Append(bufferOf({"00 OK\r\nContent-Length: 1\r\n\r\n"}), IHttpPacketBuilder::Replies);
    EXPECT_FALSE(builder->HasPacket());
    builder->Append(bufferOf({"z"}), IHttpPacketBuilder::Replies);
    EXPECT_EQ(bodies(*builder), std::vector<std::string>{"z"});

    for (size_t i = 0; i < kReplyA.size(); ++i) {
        EXPECT_FALSE(builder->HasPacket()) << i;
        // Fed one byte at a time, the reply is queued only when its last byte arrives.
        builder->Append(bufferOf({kReplyA.substr(i, 1)}), IHttpPacketBuilder::Replies);
    }
    auto message = builder->PopPacket();
    ASSERT_TRUE(message);
    EXPECT_EQ(getPropertyValue<std::string>(message, PropStatusCode), "200");
    EXPECT_EQ(contentOf(getPropertyValue<std::shared_ptr<IByteBuffer>>(message, PropPayload)), "\x01" "abc");
    // Each message is stamped with its arrival time.
    EXPECT_TRUE(hasProperty(message, PropArrivalTime));
    EXPECT_EQ(builder->PopPacket(), nullptr);
}

TEST(PacketBuilder, EmptyBodiesAreQueuedAtOnce)
{
    auto builder = createHttpPacketBuilder();
    // Content-Length 0, or no Content-Length at all, queues the message at once with an empty
    // payload.
    builder->Append(bufferOf({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}), IHttpPacketBuilder::Replies);
    EXPECT_EQ(bodies(*builder), std::vector<std::string>{""});
    builder->Append(bufferOf({"HTTP/1.1 404 Not Found\r\n\r\n"}), IHttpPacketBuilder::Replies);
    EXPECT_EQ(bodies(*builder), std::vector<std::string>{""});
    builder->Append(IByteBuffer::Create(0, nullptr), IHttpPacketBuilder::Replies);
    EXPECT_FALSE(builder->HasPacket());
}

TEST(PacketBuilder, RequestsArrivingInSmallPiecesAreParsedWhenComplete)
{
    auto builder = createHttpPacketBuilder();
    const std::string request = "POST /send/ID/3 HTTP/1.1\r\nContent-length: 2\r\n\r\nhi";
    // Three-byte pieces split the request line, the lowercase header name and the body; the
    // message is parsed only when complete.
    for (size_t i = 0; i < request.size(); i += 3) {
        builder->Append(bufferOf({request.substr(i, 3)}), IHttpPacketBuilder::Requests);
    }
    auto message = builder->PopPacket();
    ASSERT_TRUE(message);
    EXPECT_EQ(getPropertyValue<HttpCommand>(message, PropHttpCommand), Send);
    EXPECT_EQ(getPropertyValue<unsigned>(message, PropSequenceNumber), 3u);
    EXPECT_EQ(contentOf(getPropertyValue<std::shared_ptr<IByteBuffer>>(message, PropPayload)), "hi");
}

TEST(PacketBuilder, RefusedOrOversizedInputThrows)
{
    NsTest::ScopedLogger logger(NsCommon::LogError);
    // Returns the code thrown by the first failing Append, or -1 if none fails.
    const auto code = [](const std::vector<std::string>& pieces, int kind) {
        auto builder = createHttpPacketBuilder();
        try {
            for (const auto& piece : pieces) {
                builder->Append(bufferOf({piece}), kind);
            }
        } catch (Exception& e) {
            return e.getCode();
        }
        return -1;
    };
    EXPECT_EQ(code({"GET / HTTP/1.1\r\n"}, IHttpPacketBuilder::Requests), 28);
    // 2000 bytes with no line end after the status line are refused.
    EXPECT_EQ(code({"HTTP/1.1 200 OK\r\n" + std::string(2000, 'x')}, IHttpPacketBuilder::Replies), 28);
    // Many short header lines: the header as a whole is bounded.
    std::vector<std::string> flood{"HTTP/1.1 200 OK\r\n"};
    // 1000 lines of 22 bytes each: every line is short, but the header as a whole passes its
    // bound.
    for (int i = 0; i < 1000; ++i) {
        flood.push_back("X-Filler: 0123456789\r\n");
    }
    EXPECT_EQ(code(flood, IHttpPacketBuilder::Replies), 28);
    // A declared body this large is refused before any body bytes arrive.
    EXPECT_EQ(code({"HTTP/1.1 200 OK\r\nContent-Length: 999999999\r\n\r\n"}, IHttpPacketBuilder::Replies), 28);
}
