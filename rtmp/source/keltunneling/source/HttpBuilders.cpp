// Turning RTMPT message sheets into the bytes of requests and replies.

#include "SheetAccess.h"

#include "rtmp/HttpMessage.h"
#include "rtmp/Logger.h"

#include <string>

namespace NsKelTunneling::NsHttp {

namespace {

const char* const kCrLf = "\r\n";
const char* const kVersionText = "HTTP/1.1";

// A value written into a header line must not be able to end the line or the header.
bool isPlainHeaderValue(const std::string& value)
{
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        // The result is decided at the first byte below 0x20 or equal to 0x7F: true when that byte
        // is a tab, false for any other such byte; a value without such bytes is plain.
        if (byte < 0x20 || byte == 0x7F) {
            return byte == '\t';
        }
    }
    return true;
}

// An absent property writes no line; a value that fails the check is logged and dropped while the
// rest of the message is still built.
void appendHeader(std::string& text, const char* name, const std::shared_ptr<IPropertySheet>& sheet, EPropertyId id)
{
    const auto value = optionalValue<std::string>(sheet, id);
    if (!value) {
        return;
    }
    if (!isPlainHeaderValue(*value)) {
        SDK_LOG(NsCommon::LogError, "[HTTP Wrapper]: Header %s left out: its value holds control characters", name);
        return;
    }
    text += name;
    text += ": ";
    text += *value;
    text += kCrLf;
}

HttpCommand commandOf(const std::shared_ptr<IPropertySheet>& sheet)
{
    // A sheet without a command counts as Unknown, so it falls to the default branches below.
    return optionalValue<HttpCommand>(sheet, PropHttpCommand).value_or(Unknown);
}

bool isOkReply(const std::shared_ptr<IPropertySheet>& sheet)
{
    // A missing status compares as empty and is not OK, so such a reply gets no body.
    return optionalValue<std::string>(sheet, PropStatusCode).value_or("") == kStatusOk;
}

const char* reasonPhrase(const std::string& status)
{
    // Only 404 and 503 have their own phrase; every other status text is followed by "OK".
    if (status == "404") {
        return "Not Found";
    }
    if (status == "503") {
        return "Service Unavailable";
    }
    return "OK";
}

// The first byte of a reply body: the first character of PropReplyInterval, 0 without one.
char intervalByteOf(const std::shared_ptr<IPropertySheet>& sheet)
{
    const std::string interval = optionalValue<std::string>(sheet, PropReplyInterval).value_or("");
    // For example an interval "3" gives '3'; a missing or empty interval gives a NUL byte.
    return interval.empty() ? '\0' : interval[0];
}

unsigned payloadSize(const std::shared_ptr<IByteBuffer>& payload)
{
    return payload ? payload->getSize() : 0;
}

// The Content-Length value of a reply, or nothing when the reply has no defined body.
std::optional<unsigned> replyBodyLength(const std::shared_ptr<IPropertySheet>& sheet)
{
    // Non-OK replies get length 0, matching CreateResponse, which writes no body for them.
    if (!isOkReply(sheet)) {
        return 0u;
    }
    const auto payload = payloadOf(sheet);
    switch (commandOf(sheet)) {
    case Send:
        if (!payload) {
            SDK_LOG(NsCommon::LogTrace, "[HTTP Wrapper]: No data to send while creating the Http send.");
            // A send reply without payload is asserted, yet still counts the one interval byte
            // CreateResponse writes.
            SDK_ASSERT_FAILED();
            return 1u;
        }
        // One interval byte plus the payload: 10 payload bytes give 11.
        return payload->getSize() + 1;
    case Open:
        // The session id plus its trailing "\n": id "abc" gives 4.
        return static_cast<unsigned>(optionalValue<std::string>(sheet, PropSessionId).value_or("").size()) + 1;
    case Idle:
    case Close:
        return 1u;
    case Ident:
    case Ident2:
        // Ident replies carry only the payload, with no interval byte; a null payload gives 0.
        return payloadSize(payload);
    default:
        // Unknown commands have no length, so CreateHeaders leaves the Content-Length value empty.
        return std::nullopt;
    }
}

} // namespace

std::shared_ptr<IByteBuffer> CreateRequestLine(std::shared_ptr<IPropertySheet> sheet)
{
    const auto method = getPropertyValue<HttpMethod>(sheet, PropHttpMethod);
    const auto command = getPropertyValue<HttpCommand>(sheet, PropHttpCommand);
    const auto version = getPropertyValue<HttpVer>(sheet, PropHttpVersion);
    std::string line;
    // Only POST gets a method and path; any other method yields a bare CR LF.
    if (method == Post) {
        // Builds "<id>/<sequence> ": id "s1" and sequence "7" make "POST /send/s1/7 ".
        const auto sessionPath = [&] {
            return getPropertyValue<std::string>(sheet, PropSessionId) + "/" +
                   getPropertyValue<std::string>(sheet, PropSequenceNumber) + " ";
        };
        switch (command) {
        // Open carries no session path; the client has no id yet.
        case Open: line = "POST /open/1 "; break;
        case Idle: line = "POST /idle/" + sessionPath(); break;
        case Send: line = "POST /send/" + sessionPath(); break;
        case Close: line = "POST /close/" + sessionPath(); break;
        default: break;
        }
        // Without HTTP/1.1 the line ends in a space before the CR LF.
        if (version == Http11) {
            line += kVersionText;
        }
    }
    line += kCrLf;
    return bufferOfText(line);
}

std::shared_ptr<IByteBuffer> CreateStatusLine(std::shared_ptr<IPropertySheet> sheet)
{
    std::string line;
    if (getPropertyValue<HttpVer>(sheet, PropHttpVersion) == Http11) {
        line = kVersionText;
    }
    const std::string status = getPropertyValue<std::string>(sheet, PropStatusCode);
    // With HTTP/1.1 and status "404" this gives "HTTP/1.1 404 Not Found\r\n"; without the version
    // the line starts with a space.
    line += " " + status + " " + reasonPhrase(status) + kCrLf;
    return bufferOfText(line);
}

std::shared_ptr<IByteBuffer> CreateHeaders(std::shared_ptr<IPropertySheet> sheet, bool request)
{
    std::string text;
    if (request) {
        // Host is written only into requests.
        appendHeader(text, "Host", sheet, PropHost);
    }
    appendHeader(text, "Connection", sheet, PropConnectionHeader);
    appendHeader(text, "Cache-Control", sheet, PropCacheControl);
    appendHeader(text, "Server", sheet, PropServerHeader);
    appendHeader(text, "Content-Type", sheet, PropContentType);
    appendHeader(text, "User-Agent", sheet, PropUserAgent);
    // Content-Length is always written, even when the value after it is empty.
    text += "Content-Length: ";
    if (request) {
        const auto payload = payloadOf(sheet);
        // Without a payload CreateRequest writes one NUL byte, so the length is 1.
        text += payload ? std::to_string(payload->getSize()) : "1";
    } else if (const auto length = replyBodyLength(sheet)) {
        text += std::to_string(*length);
    }
    text += kCrLf;
    // The blank line ends the header block.
    text += kCrLf;
    return bufferOfText(text);
}

std::shared_ptr<IByteBuffer> CreateRequest(std::shared_ptr<IPropertySheet> sheet)
{
    auto message = CreateRequestLine(sheet);
    message->append(CreateHeaders(sheet, true));
    // A null payload is replaced by one NUL byte, matching the length of 1 in CreateHeaders.
    if (auto payload = payloadOf(sheet)) {
        message->append(payload);
    } else {
        message->append(bufferOfText(std::string(1, '\0')));
    }
    return message;
}

std::shared_ptr<IByteBuffer> CreateResponse(std::shared_ptr<IPropertySheet> sheet)
{
    auto message = CreateStatusLine(sheet);
    message->append(CreateHeaders(sheet, false));
    // Non-OK replies are headers only, matching their Content-Length of 0.
    if (!isOkReply(sheet)) {
        return message;
    }
    auto payload = payloadOf(sheet);
    // Each body here must stay byte for byte equal to the length replyBodyLength gives for that
    // command.
    switch (commandOf(sheet)) {
    case Send:
        message->append(bufferOfText(std::string(1, intervalByteOf(sheet))));
        if (payload) {
            message->append(payload);
        }
        break;
    case Open:
        // The open reply body is the session id and a newline.
        message->append(bufferOfText(optionalValue<std::string>(sheet, PropSessionId).value_or("") + "\n"));
        break;
    case Idle:
    case Close:
        message->append(bufferOfText(std::string(1, intervalByteOf(sheet))));
        break;
    case Ident:
    case Ident2:
        if (payload) {
            message->append(payload);
        }
        break;
    default:
        break;
    }
    return message;
}

} // namespace NsKelTunneling::NsHttp
