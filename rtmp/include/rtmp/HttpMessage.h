#pragma once
// RTMPT messages: RTMP carried in HTTP/1.1 POST requests and their replies. A message is a
// property sheet; the builders turn a sheet into wire bytes, the parsers read the start of a
// byte buffer into a sheet and tell how many bytes they used (they never consume).
//
// Sheet properties: PropPayload (shared_ptr<IByteBuffer>), PropHttpMethod (HttpMethod),
// PropHttpCommand (HttpCommand), PropSessionId (string), PropSequenceNumber (string when
// building, unsigned when parsed), PropHttpVersion (HttpVer), PropStatusCode (string),
// PropContentLength (unsigned), PropContentType, PropConnectionHeader, PropCacheControl,
// PropUserAgent, PropServerHeader (strings), PropHost (string, the Host header of a request),
// PropReplyInterval (string; its first byte opens a reply body), PropHeadersComplete (bool).
//
// Refused input (Exception 28): a request that is not an RTMPT POST, a start or header line
// longer than kMaxLineLength, a header line without ":", a malformed status line, request
// path or Content-Length, or a Content-Length above kMaxBodyLength.

#include "ByteBuffer.h"
#include "PropertyValue.h"

#include <cstdint>
#include <memory>

namespace NsKelTunneling::NsHttp {

enum HttpMethod : int32_t {
    Post = 1,
};

enum HttpVer : int32_t {
    Http11 = 0,
};

enum HttpCommand : int32_t {
    Unknown = 0,
    Open = 1,
    Idle = 2,
    Send = 3,
    Close = 4,
    Ident = 6,
    UserInfo = 7,
    Pad = 8,
    Ident2 = 9,
};

// A start or header line, CR LF included.
inline constexpr unsigned kMaxLineLength = 1024;
// The start line and all header lines of one message, CR LF included.
inline constexpr unsigned kMaxHeaderLength = 8 * 1024;
// The body of one message.
inline constexpr unsigned kMaxBodyLength = 4 * 1024 * 1024;

inline constexpr const char* kStatusOk = "200";

std::shared_ptr<IByteBuffer> CreateRequestLine(std::shared_ptr<IPropertySheet> sheet);
std::shared_ptr<IByteBuffer> CreateStatusLine(std::shared_ptr<IPropertySheet> sheet);
// The header lines, Content-Length and the empty line; `request` picks the Content-Length
// rule of requests (payload size, 1 without payload) or of replies (by command; 0 for a
// status other than "200").
std::shared_ptr<IByteBuffer> CreateHeaders(std::shared_ptr<IPropertySheet> sheet, bool request);
// The whole request; the payload's bytes move into it (the payload buffer is left empty).
std::shared_ptr<IByteBuffer> CreateRequest(std::shared_ptr<IPropertySheet> sheet);
// The whole reply; the payload's bytes move into it. A status other than "200" has no body.
std::shared_ptr<IByteBuffer> CreateResponse(std::shared_ptr<IPropertySheet> sheet);

// Each returns the length of what it read from the start of `bytes`, or 0 while the start
// line is incomplete; ProcessHeaders sets PropHeadersComplete when it reached the empty line.
unsigned ProcessRequestLine(std::shared_ptr<IByteBuffer> bytes, std::shared_ptr<IPropertySheet> sheet);
unsigned ProcessStatusLine(std::shared_ptr<IByteBuffer> bytes, std::shared_ptr<IPropertySheet> sheet);
unsigned ProcessHeaders(std::shared_ptr<IByteBuffer> bytes, std::shared_ptr<IPropertySheet> sheet);

// Whether `bytes` may start an RTMPT request: false when they cannot (ProcessRequestLine then
// refuses them), true while they still may.
bool IsRtmptRequest(std::shared_ptr<IByteBuffer> bytes);

} // namespace NsKelTunneling::NsHttp
