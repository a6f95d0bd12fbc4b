#pragma once
// curl run by a test against the supervisor's control port, with its answer taken apart.

#include <map>
#include <string>
#include <vector>

namespace NsTest {

struct CurlAnswer {
    int exitCode = -1; // curl's own
    int status = 0;
    std::string reason;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;

    std::string Header(const std::string& name) const;
};

// Runs "curl -sS -i --max-time 10 <arguments>" with its output in a file in `folder`.
CurlAnswer Curl(const std::string& folder, const std::vector<std::string>& arguments);

} // namespace NsTest
