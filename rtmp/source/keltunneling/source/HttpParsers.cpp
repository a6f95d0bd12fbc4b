// Reading the start lines and header lines of RTMPT requests and replies.

#include "SheetAccess.h"

#include "rtmp/Exception.h"
#include "rtmp/HttpMessage.h"
#include "rtmp/LogText.h"
#include "rtmp/Logger.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace NsKelTunneling::NsHttp {

namespace {

using NsCommon::LogError;

// How many leading bytes IsRtmptRequest looks at.
constexpr unsigned kAdmissionLength = 18;
constexpr std::string_view kPostPrefix = "POST ";
// A request is admitted when any of these appears in the bytes after "POST ".
constexpr std::array<std::string_view, 5> kAdmissionTexts = {"/idle/", "/send/", "/open/", "/close/", "/fcs/"};

// Every malformed input ends here; the throw makes the listener close the connection.
[[noreturn]] void refuse(const char* what)
{
    SDK_LOG(LogError, "[HTTP Wrapper]: %s", what);
    throw Exception(NsCommon::kErrorHttpRefused);
}

enum class LineRead { Complete, Incomplete };

// The line at `offset` of `bytes` without its CR LF. A line longer than kMaxLineLength is
// refused; Incomplete while its CR LF has not arrived.
LineRead readLine(const std::shared_ptr<IByteBuffer>& bytes, unsigned offset, std::string& line, unsigned& length)
{
    // The CR LF must lie within the first kMaxLineLength bytes. "POST /open/1 HTTP/1.1\r\n" gives
    // a 21-character line and length 23.
    const std::string text = peekText(bytes, offset, kMaxLineLength);
    const auto end = text.find("\r\n");
    if (end == std::string::npos) {
        // Fewer bytes than the limit and no CR LF means the rest may still come.
        if (text.size() >= kMaxLineLength) {
            refuse("Line too long");
        }
        return LineRead::Incomplete;
    }
    line = text.substr(0, end);
    length = static_cast<unsigned>(end + 2);
    return LineRead::Complete;
}

// Splits `text` at the first `separator`: the part before it is returned, `text` keeps the
// part after it. Without the separator the whole text is the token and nothing remains.
std::string_view takeToken(std::string_view& text, char separator, bool& found)
{
    // "send/s1/7" split at '/' gives "send" and leaves "s1/7"; "abc" gives "abc", leaves "" and
    // sets found to false.
    const auto at = text.find(separator);
    found = at != std::string_view::npos;
    const std::string_view token = text.substr(0, found ? at : text.size());
    text.remove_prefix(found ? at + 1 : text.size());
    return token;
}

std::string_view takeToken(std::string_view& text, char separator)
{
    bool found = false;
    return takeToken(text, separator, found);
}

bool isDigits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal number of at most `maxDigits` digits that is not above `limit`.
std::optional<unsigned> readNumber(std::string_view text, unsigned maxDigits, unsigned long long limit)
{
    // Digits are counted before converting; with the callers' 10 digits the sum stays far within
    // unsigned long long. "4294967296" passes the digit count but is above 0xFFFFFFFF and gives
    // nothing.
    if (!isDigits(text) || text.size() > maxDigits) {
        return std::nullopt;
    }
    unsigned long long value = 0;
    for (const char c : text) {
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > limit) {
        return std::nullopt;
    }
    return static_cast<unsigned>(value);
}

std::string_view trimBlanks(std::string_view text)
{
    // Only spaces and tabs are trimmed.
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

bool equalsNoCase(std::string_view a, std::string_view b)
{
    // Sizes are compared first; letters then match case-insensitively, byte by byte.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

void readVersion(std::string_view version, const std::shared_ptr<IPropertySheet>& sheet)
{
    // Only the exact text "HTTP/1.1" is recorded; any other version leaves PropHttpVersion unset.
    if (version == "HTTP/1.1") {
        setPropertyValue<HttpVer>(sheet, PropHttpVersion, Http11);
    }
}

// The session id and sequence number of an idle, send or close path.
void readSessionPath(std::string_view rest, const std::shared_ptr<IPropertySheet>& sheet)
{
    // "s1/7" gives id "s1" and sequence 7; "s1" leaves an empty sequence token and is refused;
    // anything after a second '/' is ignored.
    const std::string_view id = takeToken(rest, '/');
    const auto sequence = readNumber(takeToken(rest, '/'), 10, 0xFFFFFFFFull);
    if (!sequence) {
        refuse("Invalid sequence number in the request path.");
    }
    setPropertyValue<std::string>(sheet, PropSessionId, std::string(id));
    setPropertyValue<unsigned>(sheet, PropSequenceNumber, *sequence);
}

// The command of a request path (without its leading "/"); false for an unknown first segment.
bool readPath(std::string_view path, const std::shared_ptr<IPropertySheet>& sheet)
{
    // The first segment picks the command; the rest of the path stays in `path`.
    const std::string_view segment = takeToken(path, '/');
    const auto setCommand = [&](HttpCommand command) { setPropertyValue<HttpCommand>(sheet, PropHttpCommand, command); };
    if (segment == "send" || segment == "close" || segment == "idle") {
        setCommand(segment == "send" ? Send : segment == "close" ? Close : Idle);
        readSessionPath(path, sheet);
    } else if (segment == "open") {
        setCommand(Open);
    } else if (segment == "fcs") {
        // An fcs path other than ident, ident2 or uInfo sets no command yet still counts as read,
        // so commandOf later sees Unknown.
        const std::string_view what = takeToken(path, '/');
        if (what == "ident") {
            setCommand(Ident);
        } else if (what == "ident2") {
            setCommand(Ident2);
        } else if (what == "uInfo") {
            setCommand(UserInfo);
        }
    } else {
        // False keeps the version unread, but the line is still consumed so a 404 can be answered.
        setCommand(Unknown);
        SDK_LOG(LogError, "[HTTP Wrapper]: Http Command Not Recognized. Command received : %s!",
                NsCommon::logText(segment).c_str());
        return false;
    }
    return true;
}

} // namespace

bool IsRtmptRequest(std::shared_ptr<IByteBuffer> bytes)
{
    const std::string start = peekText(bytes, 0, kAdmissionLength);
    // Compares as much of "POST " as has arrived: "PO" passes, "GET" fails at once.
    if (start.compare(0, std::min(start.size(), kPostPrefix.size()), kPostPrefix.substr(0, start.size())) != 0) {
        return false;
    }
    if (start.size() < kAdmissionLength) {
        // Too short for a request path: refused once its line has ended, awaited until then.
        return start.find("\r\n") == std::string::npos;
    }
    // For "POST /idle/s1/7 HT" the window is "/idle/s1/7 HT", which holds "/idle/"; a marker
    // anywhere in the window admits the request.
    const std::string_view window = std::string_view(start).substr(kPostPrefix.size());
    return std::any_of(kAdmissionTexts.begin(), kAdmissionTexts.end(),
                       [&](std::string_view text) { return window.find(text) != std::string_view::npos; });
}

unsigned ProcessRequestLine(std::shared_ptr<IByteBuffer> bytes, std::shared_ptr<IPropertySheet> sheet)
{
    if (!bytes || bytes->getSize() == 0) {
        return 0;
    }
    // The admission check runs on every call, even before the line is complete, so a wrong start
    // is refused at once.
    if (!IsRtmptRequest(bytes)) {
        refuse("Unrecognized/Invalid Http Command Received.");
    }
    std::string line;
    unsigned length = 0;
    if (readLine(bytes, 0, line, length) == LineRead::Incomplete) {
        return 0;
    }
    std::string_view rest = line;
    // The method token is skipped; admission already required "POST ".
    takeToken(rest, ' ');
    setPropertyValue<HttpMethod>(sheet, PropHttpMethod, Post);
    bool hasVersion = false;
    // The second token is the path; hasVersion is false when no space follows it, as in "POST
    // /open/1" alone.
    std::string_view path = takeToken(rest, ' ', hasVersion);
    if (!hasVersion) {
        refuse("Request line without a version.");
    }
    // Drops one leading slash: "/send/s1/7" becomes "send/s1/7".
    path.remove_prefix(path.empty() || path.front() != '/' ? 0 : 1);
    if (readPath(path, sheet)) {
        readVersion(rest, sheet);
    }
    return length;
}

unsigned ProcessStatusLine(std::shared_ptr<IByteBuffer> bytes, std::shared_ptr<IPropertySheet> sheet)
{
    if (!bytes || bytes->getSize() == 0) {
        return 0;
    }
    std::string line;
    unsigned length = 0;
    if (readLine(bytes, 0, line, length) == LineRead::Incomplete) {
        return 0;
    }
    std::string_view rest = line;
    bool hasStatus = false;
    const std::string_view version = takeToken(rest, ' ', hasStatus);
    const std::string_view status = takeToken(rest, ' ');
    // "HTTP/1.1 404 Not Found" passes: version starts with "HTTP/", status is three digits, and
    // the reason text is ignored.
    if (!hasStatus || version.substr(0, 5) != "HTTP/" || status.size() != 3 || !isDigits(status)) {
        refuse("Malformed status line.");
    }
    readVersion(version, sheet);
    setPropertyValue<std::string>(sheet, PropStatusCode, std::string(status));
    return length;
}

// Reads complete lines until the blank line; the return value is the bytes consumed, with a
// trailing partial line left for the caller.
unsigned ProcessHeaders(std::shared_ptr<IByteBuffer> bytes, std::shared_ptr<IPropertySheet> sheet)
{
    if (!bytes || bytes->getSize() == 0) {
        return 0;
    }
    // Reset on each call, so the caller sees true only when this call reached the blank line.
    setPropertyValue<bool>(sheet, PropHeadersComplete, false);
    unsigned used = 0;
    std::string line;
    unsigned length = 0;
    while (readLine(bytes, used, line, length) == LineRead::Complete) {
        used += length;
        // The blank line's own CR LF is already counted in used.
        if (line.empty()) {
            setPropertyValue<bool>(sheet, PropHeadersComplete, true);
            break;
        }
        std::string_view value = line;
        bool hasColon = false;
        // Only the first colon splits: "X: a:b" gives name "X" and value "a:b".
        const std::string_view name = trimBlanks(takeToken(value, ':', hasColon));
        if (!hasColon || name.empty()) {
            refuse("Malformed header line.");
        }
        value = trimBlanks(value);
        if (equalsNoCase(name, "Content-Length")) {
            // A repeated Content-Length must carry the same value: 5 then 5 passes, 5 then 6 is
            // refused.
            const auto contentLength = readNumber(value, 10, kMaxBodyLength);
            const auto earlier = optionalValue<unsigned>(sheet, PropContentLength);
            if (!contentLength || (earlier && *earlier != *contentLength)) {
                refuse("Invalid or too large Content-Length.");
            }
            setPropertyValue<unsigned>(sheet, PropContentLength, *contentLength);
            continue;
        }
        // Only the four headers below are kept; any other well-formed header, such as Host or
        // User-Agent, is dropped.
        const auto store = [&](EPropertyId id) { setPropertyValue<std::string>(sheet, id, std::string(value)); };
        if (equalsNoCase(name, "Cache-Control")) {
            store(PropCacheControl);
        } else if (equalsNoCase(name, "Connection")) {
            store(PropConnectionHeader);
        } else if (equalsNoCase(name, "Server")) {
            store(PropServerHeader);
        } else if (equalsNoCase(name, "Content-Type")) {
            store(PropContentType);
        }
    }
    return used;
}

} // namespace NsKelTunneling::NsHttp
