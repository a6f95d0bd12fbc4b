#include "RtmpAccessFilter.h"

#include "CanonicalRtmpUrl.h"

#include <boost/log/trivial.hpp>

#include <algorithm>
#include <exception>

bool RtmpAccessFilter::addPattern(const std::string& pattern)
{
    try {
        m_patterns.emplace_back(pattern, boost::regex::ECMAScript);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool RtmpAccessFilter::search(const boost::regex& pattern, const std::string& text)
{
    try {
        return boost::regex_search(text, pattern);
    } catch (const std::exception& error) {
        // Boost.Regex stops a match whose work grows too large instead of running on.
        BOOST_LOG_TRIVIAL(warning) << "RTMP access filter: pattern \"" << pattern.str()
                                   << "\" gave up on a URL: " << error.what();
        return false;
    }
}

bool RtmpAccessFilter::allows(const std::string& url) const
{
    if (m_patterns.empty()) {
        return true;
    }
    if (url.size() > kMaxUrlLength) {
        return false;
    }
    const auto canonical = canonicalRtmpUrl(url);
    if (!canonical) {
        return false;
    }
    return std::any_of(m_patterns.begin(), m_patterns.end(),
                       [&](const boost::regex& pattern) { return search(pattern, *canonical); });
}
