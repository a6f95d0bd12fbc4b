#pragma once
// The access filter of browser RTMP connects: regular expressions (ECMAScript syntax, case
// sensitive) searched in the canonical form of the URL (CanonicalRtmpUrl.h). A URL passes when
// one pattern matches anywhere in it; a filter without patterns lets every URL pass.

#include <boost/regex.hpp>

#include <cstddef>
#include <string>
#include <vector>

class RtmpAccessFilter {
public:
    // Longer URLs are refused without matching.
    static constexpr size_t kMaxUrlLength = 2048;

    // Appends a pattern; false, and nothing added, when it does not compile.
    bool addPattern(const std::string& pattern);

    bool isEmpty() const { return m_patterns.empty(); }

    // True for every URL when the filter is empty. Otherwise false for a URL that is too long,
    // that the SDK cannot parse or whose authority holds userinfo, and when no pattern matches
    // its canonical form. Safe from any thread.
    bool allows(const std::string& url) const;

    // True when `pattern` matches anywhere in `text`; false also when the match gives up on a
    // pattern too complex for that text (logged).
    static bool search(const boost::regex& pattern, const std::string& text);

private:
    std::vector<boost::regex> m_patterns;
};
