#pragma once
// The repository's README as the tests that hold its statements to the programs read it: every
// run of blanks and line breaks as one space, so that a statement is found however it is wrapped.

#include <fstream>
#include <iterator>
#include <string>

namespace NsTest {

inline std::string ReadmeText()
{
    std::ifstream file(REPOSITORY_README);
    std::string text;
    bool blank = false;
    for (auto it = std::istreambuf_iterator<char>(file); it != std::istreambuf_iterator<char>(); ++it) {
        if (*it == ' ' || *it == '\n' || *it == '\r' || *it == '\t') {
            blank = true;
            continue;
        }
        if (blank && !text.empty()) {
            text += ' ';
        }
        blank = false;
        text += *it;
    }
    return text;
}

// The README's code span (between backquotes) that contains `part`; empty when there is none.
inline std::string ReadmeCodeWith(const std::string& part)
{
    const std::string text = ReadmeText();
    const size_t found = text.find(part);
    if (found == std::string::npos) {
        return {};
    }
    const size_t open = text.rfind('`', found);
    const size_t close = text.find('`', found);
    if (open == std::string::npos || close == std::string::npos) {
        return {};
    }
    return text.substr(open + 1, close - open - 1);
}

} // namespace NsTest
