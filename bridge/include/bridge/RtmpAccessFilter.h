#pragma once
// The access filter of browser RTMP connects: regular expressions (ECMAScript syntax, case
// sensitive) searched in the canonical form of the URL (CanonicalRtmpUrl.h). A URL passes when
// one pattern matches anywhere in it; no patterns let every URL pass.

#include <boost/regex.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace NsBridge {

// Longer URLs are refused without matching.
inline constexpr size_t kMaxFilteredUrlLength = 2048;

// True for every URL when `patterns` is empty. Otherwise false for a URL that is too long, that
// the SDK cannot parse or whose authority holds userinfo, and when no pattern matches its
// canonical form. Safe from any thread.
bool IsRtmpUrlAllowed(const std::vector<boost::regex>& patterns, const std::string& url);

// True when `pattern` matches anywhere in `text`; false also when the matcher gives up on a
// pattern too complex for that text (logged).
bool SearchFilterPattern(const boost::regex& pattern, const std::string& text);

} // namespace NsBridge
