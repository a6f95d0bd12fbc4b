// The pieces of an RTMP URL. Only the authority (between "://" and the next "/") names the
// peer: a "[" or ":" in the path never changes the host or the port.

#include "rtmp/Platform.h"
#include "rtmp/ProtocolIdentifier.h"

#include <string_view>

namespace {

constexpr std::string_view kAuthoritySeparator = "://";
// The single-slash form, as in "rtmp:/app", has no authority and names this machine.
constexpr std::string_view kLocalSeparator = ":/";
constexpr int kMaxPort = 65535;

// The authority of a "scheme://authority/path" URL; false without "://" before the first "/".
bool authorityOf(std::string_view url, std::string_view& authority)
{
    const size_t separator = url.find(kAuthoritySeparator);
    if (separator == std::string_view::npos || url.find('/') < separator) {
        return false;
    }
    const size_t start = separator + kAuthoritySeparator.size();
    const size_t end = url.find('/', start);
    authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    return true;
}

// The port text of an authority; false when the authority names no port.
bool portTextOf(std::string_view authority, std::string_view& text, bool& malformed)
{
    malformed = false;
    size_t colon = std::string_view::npos;
    // A bracketed literal has a port only after "]:". "[::1]" alone, or with no "]", names no
    // port; "[::1]x" is malformed. Without brackets the first colon starts the port.
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos || close + 1 == authority.size()) {
            return false;
        }
        if (authority[close + 1] != ':') {
            malformed = true;
            return false;
        }
        colon = close + 1;
    } else {
        colon = authority.find(':');
        if (colon == std::string_view::npos) {
            return false;
        }
    }
    text = authority.substr(colon + 1);
    return true;
}

// Only digits in 1..65535 are accepted. The check after each digit keeps value from overflowing.
// "", "0", "80a" and "70000" all give kUrlInvalidPort.
int parsePort(std::string_view text)
{
    if (text.empty()) {
        return kUrlInvalidPort;
    }
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return kUrlInvalidPort;
        }
        value = value * 10 + (c - '0');
        if (value > kMaxPort) {
            return kUrlInvalidPort;
        }
    }
    return value == 0 ? kUrlInvalidPort : value;
}

} // namespace

std::string getUrlScheme(const std::string& url)
{
    // Falls back to ":/", so "rtmp:/app" gives "rtmp". A "/" before either separator gives "".
    size_t separator = url.find(kAuthoritySeparator);
    if (separator == std::string::npos) {
        separator = url.find(kLocalSeparator);
    }
    if (separator == std::string::npos || url.find('/') < separator) {
        return "";
    }
    return url.substr(0, separator);
}

std::string getUrlHost(const std::string& url)
{
    if (url.find(kAuthoritySeparator) == std::string::npos) {
        // "rtmp:/app" names this machine.
        return url.find(kLocalSeparator) == std::string::npos ? "" : Platform::GetHostName();
    }
    std::string_view authority;
    if (!authorityOf(url, authority)) {
        return "";
    }
    // Brackets are stripped, so "[::1]:1935" gives "::1"; an unclosed bracket gives "". Otherwise
    // the text up to the first colon is the host, or the whole authority when there is no colon.
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        return close == std::string_view::npos ? "" : std::string(authority.substr(1, close - 1));
    }
    return std::string(authority.substr(0, authority.find(':')));
}

int getUrlPort(const std::string& url)
{
    std::string_view authority;
    if (!authorityOf(url, authority)) {
        return kUrlNoPort;
    }
    std::string_view text;
    bool malformed = false;
    if (!portTextOf(authority, text, malformed)) {
        return malformed ? kUrlInvalidPort : kUrlNoPort;
    }
    return parsePort(text);
}
