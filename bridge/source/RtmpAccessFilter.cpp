/*
 * Decides whether a URL passes a list of regular expressions, searched in the URL's canonical
 * form.
 */
#include "bridge/RtmpAccessFilter.h"

#include "bridge/CanonicalRtmpUrl.h"

#include <boost/log/trivial.hpp>

#include <algorithm>
#include <exception>

namespace NsBridge {

bool SearchFilterPattern(const boost::regex& pattern, const std::string& text)
{
    // Any exception counts as no match, so a failing pattern refuses the URL instead of stopping
    // the caller.
    try {
        return boost::regex_search(text, pattern);
    } catch (const std::exception& error) {
        // Boost.Regex stops a match whose work grows too large instead of running on.
        BOOST_LOG_TRIVIAL(warning) << "RTMP access filter: pattern \"" << pattern.str()
                                   << "\" gave up on a URL: " << error.what();
        return false;
    }
}

bool IsRtmpUrlAllowed(const std::vector<boost::regex>& patterns, const std::string& url)
{
    if (patterns.empty()) {
        return true;
    }
    // Length is checked before canonicalizing, so an overlong URL is refused without parsing. A
    // URL that cannot be canonicalized is refused too.
    if (url.size() > kMaxFilteredUrlLength) {
        return false;
    }
    const auto canonical = canonicalRtmpUrl(url);
    if (!canonical) {
        return false;
    }
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const boost::regex& pattern) { return SearchFilterPattern(pattern, *canonical); });
}

} // namespace NsBridge
