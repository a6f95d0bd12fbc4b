/*
 * Tests HMAC-SHA256 against known answers, checking that only the given data length is digested
 * and that only 32 bytes of output are written. It also tests that a TLS connection over a socket
 * pair whose peer sends non-TLS bytes fails and then reads nothing. The hmac helper prefills its
 * output with 0x55 so that untouched bytes show, and hex turns the result into text for
 * comparison.
 */
#include "ByteBufferTesting.h"
#include "CapturingLogger.h"

#include "rtmp/OpenSsl.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

using NsTest::bufferOf;
using NsTest::contentOf;

namespace {

// Each byte becomes two lowercase digits, high nibble first: 0xAB gives "ab".
std::string hex(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

// The output is prefilled with 0x55 so any byte the digest does not write stays visible; outSize
// defaults to the 32-byte digest size.
std::string hmac(const std::string& key, const std::string& data, unsigned outSize = 32)
{
    auto out = IByteBuffer::Create(outSize, nullptr);
    out->fill('\x55', outSize);
    NsCommon::NsOpenSsl::CalcHMACSHA256(bufferOf({data}), static_cast<unsigned>(data.size()), bufferOf({key}), out);
    return contentOf(out);
}

} // namespace

TEST(HmacSha256, KnownAnswers)
{
    struct Case {
        std::string key;
        std::string data;
        std::string digest;
    };
    // The cases include a 131-byte key and empty data.
    const Case cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"key", "", "5d5d139563c95b5967b9bd9a8c9b233a9dedb45072794cd232dc1b74832607d0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(hmac(c.key, c.data)), c.digest);
    }
}

TEST(HmacSha256, DigestsOnlyTheGivenLengthAndWritesOnlyThirtyTwoBytes)
{
    auto out = IByteBuffer::Create(40, nullptr);
    out->fill('\x55', 40);
    // The data buffer holds more than "Hi There", but a length of 8 limits the digest to those
    // bytes, so it matches the first known answer.
    NsCommon::NsOpenSsl::CalcHMACSHA256(bufferOf({"Hi There", "and more"}), 8, bufferOf({std::string(20, '\x0b')}),
                                        out);
    const std::string bytes = contentOf(out);
    EXPECT_EQ(hex(bytes.substr(0, 32)), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    // Bytes 32 to 39 keep their 0x55 fill.
    EXPECT_EQ(bytes.substr(32), std::string(8, '\x55'));

    NsTest::ScopedLogger logger(NsCommon::LogAssert);
    // A 31-byte output is too small: nothing is written and one assertion record is logged.
    EXPECT_EQ(hmac("key", "data", 31), std::string(31, '\x55'));
    EXPECT_EQ(logger->count(), 1u);
}

TEST(SecuredSocketLayer, ReadOnAClosedConnectionGivesNothing)
{
    auto context = SslContext::Create();
    ASSERT_NE(context->Get(), nullptr);
    auto ssl = SecuredSocketLayer::Create(context);
    ASSERT_NE(ssl->GetSSL(), nullptr);
    context.reset(); // the connection keeps its own reference to the OpenSSL context

    int pair[2];
    // A connected pair of Unix sockets; pair[0] stands for the client and pair[1] for the peer.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // The peer answers with bytes that are not TLS and then closes its side.
    ASSERT_EQ(write(pair[1], "not tls\n", 8), 8);
    shutdown(pair[1], SHUT_WR);
    // The handshake fails on the non-TLS reply, so the result is zero or negative.
    EXPECT_LE(ssl->SslConnect(pair[0]), 0);
    EXPECT_FALSE(ssl->SslRead(1024));
    ssl.reset();
    close(pair[0]);
    close(pair[1]);
}
