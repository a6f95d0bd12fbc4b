// Building RTMPT requests and replies, and parsing their start lines and headers.

#include "ByteBufferTesting.h"
#include "CapturingLogger.h"

#include "rtmp/Exception.h"
#include "rtmp/HttpMessage.h"

#include <gtest/gtest.h>

using namespace NsKelTunneling::NsHttp;
using NsTest::bufferOf;
using NsTest::contentOf;

namespace {

// Open requests carry no id or sequence; every other command gets both as strings, empty by
// default.
std::shared_ptr<IPropertySheet> requestSheet(HttpCommand command, const std::string& id = "", const std::string& sequence = "")
{
    auto sheet = createPropertySheet();
    setPropertyValue<HttpMethod>(sheet, PropHttpMethod, Post);
    setPropertyValue<HttpCommand>(sheet, PropHttpCommand, command);
    setPropertyValue<HttpVer>(sheet, PropHttpVersion, Http11);
    if (command != Open) {
        setPropertyValue<std::string>(sheet, PropSessionId, id);
        setPropertyValue<std::string>(sheet, PropSequenceNumber, sequence);
    }
    return sheet;
}

// The reply interval becomes the first body byte of send and idle replies; close and open replies
// leave it out.
std::shared_ptr<IPropertySheet> replySheet(HttpCommand command, const std::string& interval = "\x01")
{
    auto sheet = createPropertySheet();
    setPropertyValue<HttpVer>(sheet, PropHttpVersion, Http11);
    setPropertyValue<HttpCommand>(sheet, PropHttpCommand, command);
    setPropertyValue<std::string>(sheet, PropStatusCode, "200");
    setPropertyValue<std::string>(sheet, PropReplyInterval, interval);
    return sheet;
}

// Returns the Exception's code, or -1 when the body does not throw; other exception types
// propagate.
int exceptionCode(const std::function<void()>& body)
{
    try {
        body();
    } catch (Exception& e) {
        return e.getCode();
    }
    return -1;
}

} // namespace

TEST(HttpRequests, OpenRequestAsTheClientSendsIt)
{
    auto sheet = requestSheet(Open);
    setPropertyValue<std::string>(sheet, PropConnectionHeader, "Keep-Alive");
    setPropertyValue<std::string>(sheet, PropCacheControl, "no-cache");
    setPropertyValue<std::string>(sheet, PropUserAgent, "Brimvale_Glint");
    setPropertyValue<std::string>(sheet, PropHost, "example.org:8080");
    // The builder fixes the header order (Host first, Content-Length last) whatever order the
    // values were set in, and adds a one-NUL body.
    EXPECT_EQ(contentOf(CreateRequest(sheet)), std::string("POST /open/1 HTTP/1.1\r\n"
                                                           "Host: example.org:8080\r\n"
                                                           "Connection: Keep-Alive\r\n"
                                                           "Cache-Control: no-cache\r\n"
                                                           "User-Agent: Brimvale_Glint\r\n"
                                                           "Content-Length: 1\r\n\r\n") +
                                                   std::string(1, '\0'));
}

TEST(HttpRequests, SendRequestMovesItsPayload)
{
    auto sheet = requestSheet(Send, "ABCD", "7");
    auto payload = bufferOf({"he", "llo"});
    setPropertyValue<std::shared_ptr<IByteBuffer>>(sheet, PropPayload, payload);
    // The payload's two chunks are joined into one body of length 5, and the path is
    // /send/<id>/<sequence>.
    EXPECT_EQ(contentOf(CreateRequest(sheet)), "POST /send/ABCD/7 HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
    // The payload buffer is left empty, so its bytes were moved into the request.
    EXPECT_EQ(payload->getSize(), 0u);

    auto close = requestSheet(NsKelTunneling::NsHttp::Close, "ABCD", "8");
    setPropertyValue<std::string>(close, PropContentType, "application/x-fcs");
    // A close without a payload gets the same single-NUL body as an open.
    EXPECT_EQ(contentOf(CreateRequest(close)),
              std::string("POST /close/ABCD/8 HTTP/1.1\r\nContent-Type: application/x-fcs\r\nContent-Length: 1\r\n\r\n") +
                  std::string(1, '\0'));
}

TEST(HttpRequests, HeaderValuesWithControlCharactersAreLeftOut)
{
    NsTest::ScopedLogger logger(NsCommon::LogError);
    auto sheet = requestSheet(Idle, "A", "0");
    setPropertyValue<std::string>(sheet, PropHost, "evil\r\nX-Injected: 1");
    // A value holding CR LF is dropped entirely rather than cleaned, so no extra header line can
    // appear; the logger absorbs the error report.
    EXPECT_EQ(contentOf(CreateRequest(sheet)).find("Injected"), std::string::npos);
}

TEST(HttpReplies, BodiesAndLengthsByCommand)
{
    auto send = replySheet(Send);
    setPropertyValue<std::shared_ptr<IByteBuffer>>(send, PropPayload, bufferOf({"abc"}));
    setPropertyValue<std::string>(send, PropServerHeader, "KELServer/1.0");
    // The send reply body is the interval byte followed by the payload: 1 + 3 = 4.
    EXPECT_EQ(contentOf(CreateResponse(send)),
              "HTTP/1.1 200 OK\r\nServer: KELServer/1.0\r\nContent-Length: 4\r\n\r\n\x01" "abc");

    auto open = replySheet(Open);
    setPropertyValue<std::string>(open, PropSessionId, "0123456789abcdef");
    // The open reply body is the id plus a newline, 16 + 1 = 17, with no interval byte.
    EXPECT_EQ(contentOf(CreateResponse(open)), "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n0123456789abcdef\n");

    EXPECT_EQ(contentOf(CreateResponse(replySheet(Idle, "\x21"))), "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n\x21");
    // A close reply ignores the empty interval and sends a single NUL.
    EXPECT_EQ(contentOf(CreateResponse(replySheet(NsKelTunneling::NsHttp::Close, ""))),
              std::string("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n") + std::string(1, '\0'));

    auto missing = replySheet(Idle);
    setPropertyValue<std::string>(missing, PropStatusCode, "404");
    // A status other than 200 gets its reason phrase and an empty body; the interval is not
    // written.
    EXPECT_EQ(contentOf(CreateResponse(missing)), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
}

TEST(HttpParsers, StatusLines)
{
    auto sheet = createPropertySheet();
    // The return value is the number of bytes consumed, CRLF included: 17 here.
    EXPECT_EQ(ProcessStatusLine(bufferOf({"HTTP/1.1 200 OK\r\n"}), sheet), 17u);
    EXPECT_EQ(getPropertyValue<HttpVer>(sheet, PropHttpVersion), Http11);
    EXPECT_EQ(getPropertyValue<std::string>(sheet, PropStatusCode), "200");

    auto partial = createPropertySheet();
    // Without a line end the result is 0, meaning wait for more, and the sheet is left untouched.
    EXPECT_EQ(ProcessStatusLine(bufferOf({"HTTP/1.1 200 OK"}), partial), 0u);
    EXPECT_FALSE(hasProperty(partial, PropStatusCode));

    NsTest::ScopedLogger logger(NsCommon::LogError);
    // A missing space, a two-digit code and a protocol other than HTTP all throw code 28.
    for (const char* bad : {"HTTP/1.1200OK\r\n", "HTTP/1.1 20 OK\r\n", "ICY 200 OK\r\n"}) {
        EXPECT_EQ(exceptionCode([&] { ProcessStatusLine(bufferOf({bad}), createPropertySheet()); }), 28) << bad;
    }
}

TEST(HttpParsers, HeadersInAnyCaseWithOptionalBlanks)
{
    struct Case {
        const char* line;
        unsigned length;
    };
    // Header names match in any case, and spaces or tabs around the value are trimmed.
    for (const Case& c : std::vector<Case>{{"Content-Length: 17\r\n", 17},
                                           {"Content-length: 17\r\n", 17},
                                           {"content-length:17\r\n", 17},
                                           {"CONTENT-LENGTH: \t 17  \r\n", 17}}) {
        auto sheet = createPropertySheet();
        // The consumed count includes the blank line that ends the headers.
        EXPECT_EQ(ProcessHeaders(bufferOf({c.line, "\r\n"}), sheet), std::string(c.line).size() + 2);
        EXPECT_EQ(getPropertyValue<unsigned>(sheet, PropContentLength), c.length) << c.line;
        EXPECT_TRUE(getPropertyValue<bool>(sheet, PropHeadersComplete));
    }

    auto sheet = createPropertySheet();
    const std::string first = "Server: KELServer/1.0\r\nconnection: Keep-Alive\r\nX-Other: 1\r\n";
    // An unfinished line is not consumed: only the complete lines' bytes are counted, and the
    // headers stay incomplete.
    EXPECT_EQ(ProcessHeaders(bufferOf({first, "Content-Type: text/pl"}), sheet), first.size());
    EXPECT_FALSE(getPropertyValue<bool>(sheet, PropHeadersComplete));
    // The rest arrives on the same sheet: 26 bytes for the Content-Type line plus 2 for the blank
    // line make 28.
    EXPECT_EQ(ProcessHeaders(bufferOf({"Content-Type: text/plain\r\n\r\n"}), sheet), 28u);
    EXPECT_TRUE(getPropertyValue<bool>(sheet, PropHeadersComplete));
    EXPECT_EQ(getPropertyValue<std::string>(sheet, PropServerHeader), "KELServer/1.0");
    EXPECT_EQ(getPropertyValue<std::string>(sheet, PropConnectionHeader), "Keep-Alive");
    EXPECT_EQ(getPropertyValue<std::string>(sheet, PropContentType), "text/plain");
}

TEST(HttpParsers, MalformedOrOversizedHeadersAreRefused)
{
    NsTest::ScopedLogger logger(NsCommon::LogError);
    const std::string tooLarge = "Content-Length: " + std::to_string(kMaxBodyLength + 1) + "\r\n";
    const std::string longLine = "X-Long: " + std::string(kMaxLineLength, 'a');
    // Refused: no colon, trailing garbage, an empty value, values too large, a line past the
    // bound, and a repeated Content-Length.
    for (const std::string& bad : {std::string("No colon here\r\n"), std::string("Content-Length: 12abc\r\n"),
                                   std::string("Content-Length: \r\n"), std::string("Content-Length: 99999999999\r\n"),
                                   tooLarge, longLine, std::string("Content-Length: 1\r\nContent-Length: 2\r\n")}) {
        EXPECT_EQ(exceptionCode([&] { ProcessHeaders(bufferOf({bad}), createPropertySheet()); }), 28) << bad;
    }
    // A line just under the bound is read.
    const std::string fits = "X-Long: " + std::string(kMaxLineLength - 10, 'a') + "\r\n";
    EXPECT_EQ(ProcessHeaders(bufferOf({fits}), createPropertySheet()), fits.size());
}

TEST(HttpParsers, RequestLines)
{
    auto idle = createPropertySheet();
    const std::string line = "POST /idle/ABCDEFGHIJKLMNOP/7 HTTP/1.1\r\n";
    // Only the request line is consumed; the header after it is left for ProcessHeaders.
    EXPECT_EQ(ProcessRequestLine(bufferOf({line, "Content-Length: 1\r\n"}), idle), line.size());
    EXPECT_EQ(getPropertyValue<HttpMethod>(idle, PropHttpMethod), Post);
    EXPECT_EQ(getPropertyValue<HttpCommand>(idle, PropHttpCommand), Idle);
    EXPECT_EQ(getPropertyValue<std::string>(idle, PropSessionId), "ABCDEFGHIJKLMNOP");
    // The sequence number is stored as unsigned, while request sheets for building hold it as a
    // string.
    EXPECT_EQ(getPropertyValue<unsigned>(idle, PropSequenceNumber), 7u);
    EXPECT_EQ(getPropertyValue<HttpVer>(idle, PropHttpVersion), Http11);

    struct Case {
        const char* line;
        std::optional<HttpCommand> command;
    };
    NsTest::ScopedLogger logger(NsCommon::LogAssert);
    // 4294967295 is accepted as a sequence; /fcs/other sets a version but no command; /xyz/send/1
    // is parsed as Unknown rather than refused.
    for (const Case& c : std::vector<Case>{{"POST /open/1 HTTP/1.1\r\n", Open},
                                           {"POST /send/id/4294967295 HTTP/1.1\r\n", Send},
                                           {"POST /close/id/0 HTTP/1.1\r\n", NsKelTunneling::NsHttp::Close},
                                           {"POST /fcs/ident2 HTTP/1.1\r\n", Ident2},
                                           {"POST /fcs/ident HTTP/1.1\r\n", Ident},
                                           {"POST /fcs/other HTTP/1.1\r\n", std::nullopt},
                                           {"POST /xyz/send/1 HTTP/1.1\r\n", Unknown}}) {
        auto sheet = createPropertySheet();
        EXPECT_EQ(ProcessRequestLine(bufferOf({c.line}), sheet), std::string(c.line).size()) << c.line;
        if (c.command) {
            EXPECT_EQ(getPropertyValue<HttpCommand>(sheet, PropHttpCommand), *c.command) << c.line;
        } else {
            EXPECT_FALSE(hasProperty(sheet, PropHttpCommand)) << c.line;
            EXPECT_TRUE(hasProperty(sheet, PropHttpVersion));
        }
    }
}

TEST(HttpParsers, RequestStartsArrivingInPiecesAreAwaited)
{
    // A prefix of a valid request counts as RTMPT and consumes nothing, so the caller waits for
    // the rest.
    for (const char* start : {"P", "POST", "POST /op", "POST /open/1 HTTP/"}) {
        EXPECT_TRUE(IsRtmptRequest(bufferOf({start}))) << start;
        EXPECT_EQ(ProcessRequestLine(bufferOf({start}), createPropertySheet()), 0u) << start;
    }
}

TEST(HttpParsers, RequestsOutsideRtmptAreRefused)
{
    NsTest::ScopedLogger logger(NsCommon::LogError);
    for (const char* bad : {"GET / HTTP/1.1\r\n", "POST /sendx HTTP/1.1\r\n", "POST /a\r\n", "PUT /open/1 HTTP/1.1\r\n",
                            "POST /fms/fpad HTTP/1.1\r\n", "POST /send/id/x HTTP/1.1\r\n",
                            "POST /send/id/4294967296 HTTP/1.1\r\n", "POST /open/1\r\n"}) {
        EXPECT_EQ(exceptionCode([&] { ProcessRequestLine(bufferOf({bad}), createPropertySheet()); }), 28) << bad;
    }
    // A line with no end at twice the line bound is refused rather than awaited.
    const std::string endless = "POST /send/" + std::string(2 * kMaxLineLength, 'a');
    EXPECT_EQ(exceptionCode([&] { ProcessRequestLine(bufferOf({endless}), createPropertySheet()); }), 28);
}
