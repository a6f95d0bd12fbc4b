/*
 * Turns an RTMP URL into one comparable form, and trims a URL for display in logs.
 * canonicalRtmpUrl takes the scheme, host and port from getUrlScheme, getUrlHost and getUrlPort
 * and cuts the path itself. It refuses any URL those helpers cannot split and any URL whose
 * authority carries user info. urlWithoutCredentials works on the raw text alone.
 */
#include "bridge/CanonicalRtmpUrl.h"

#include "rtmp/ProtocolIdentifier.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace NsBridge {
namespace {

constexpr std::string_view kAuthoritySeparator = "://";
constexpr std::string_view kLocalSeparator = ":/";

std::string lowerCase(std::string text)
{
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

} // namespace

std::optional<std::string> canonicalRtmpUrl(const std::string& url)
{
    const std::string scheme = getUrlScheme(url);
    const std::string host = getUrlHost(url);
    const int port = getUrlPort(url);
    if (scheme.empty() || host.empty() || port == kUrlInvalidPort) {
        return std::nullopt;
    }
    // getUrlScheme found the scheme before "://" (or else ":/"), with no "/" in front of it.
    std::string_view rest = std::string_view(url).substr(scheme.size());
    std::string_view path;
    if (rest.substr(0, kAuthoritySeparator.size()) == kAuthoritySeparator) {
        rest.remove_prefix(kAuthoritySeparator.size());
        const size_t pathStart = std::min(rest.find('/'), rest.size());
        // User info before the host makes the URL unusable here rather than being dropped.
        if (rest.substr(0, pathStart).find('@') != std::string_view::npos) {
            return std::nullopt;
        }
        path = rest.substr(pathStart);
    } else {
        // The local form "scheme:/path" skips only the colon, so "rtmp:/live" keeps "/live" as its
        // path.
        path = rest.substr(kLocalSeparator.size() - 1);
    }
    path = path.substr(0, path.find('?'));

    std::string canonical = lowerCase(scheme) + "://";
    // Appended piece by piece: GCC 12 warns wrongly (-Wrestrict) about a temporary "x" + text here.
    if (host.find(':') == std::string::npos) {
        canonical += host;
    } else {
        canonical += '[';
        canonical += host;
        canonical += ']';
    }
    // kUrlNoPort means the URL named no port, so none is written.
    if (port != kUrlNoPort) {
        canonical += ':';
        canonical += std::to_string(port);
    }
    canonical += path;
    return canonical;
}

std::string urlWithoutCredentials(const std::string& url)
{
    std::string shown = url.substr(0, url.find_first_of("?#"));
    const size_t schemeEnd = shown.find(kAuthoritySeparator);
    // Without "://" the authority is taken to start at offset 0.
    const size_t authorityStart = schemeEnd == std::string::npos ? 0 : schemeEnd + kAuthoritySeparator.size();
    const size_t authorityEnd = std::min(shown.find('/', authorityStart), shown.size());
    const size_t at = shown.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
    if (at != std::string::npos && at >= authorityStart && at < authorityEnd) {
        shown.erase(authorityStart, at + 1 - authorityStart);
    }
    return shown;
}

} // namespace NsBridge
