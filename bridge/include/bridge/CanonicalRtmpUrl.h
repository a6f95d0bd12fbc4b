#pragma once
// The form of an RTMP URL that names exactly the peer the SDK connects to, for access checks:
// "scheme://host[:port]/path", built from the SDK's own URL parsing, without query.

#include <optional>
#include <string>

namespace NsBridge {

// The canonical text of `url`: the scheme in lower case, the host as the SDK reads it (an IPv6
// address in brackets; this machine's name for "scheme:/path"), the port when the URL gives
// one, and the path up to its first "?". Nothing for a URL the SDK cannot parse (no scheme, no
// host, an invalid port) and for one whose authority holds userinfo ("user@host").
std::optional<std::string> canonicalRtmpUrl(const std::string& url);

// `url` without its user information ("user:password@"), query and fragment: the text that log
// lines and the load report show, since those parts carry passwords and tickets.
std::string urlWithoutCredentials(const std::string& url);

} // namespace NsBridge
