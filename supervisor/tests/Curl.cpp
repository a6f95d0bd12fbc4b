/*
 * Runs curl as a child process with its standard output sent into a temporary file, then reads
 * that file back and splits the raw HTTP answer into status, reason, headers and body. Curl builds
 * the fixed option list, waits for the process and hands the text to parseAnswer. Header looks
 * names up through the same lower-casing that parseAnswer stores them with, so lookups ignore
 * case.
 */
#include "Curl.h"

#include "platform/WinProcess.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace NsTest {

namespace {

std::string lowerCase(std::string text)
{
    // The cast to unsigned char keeps std::tolower defined for bytes above 127, which would be
    // negative as plain char.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// "HTTP/1.1 200 OK\r\nName: value\r\n...\r\n\r\nbody"
void parseAnswer(const std::string& output, CurlAnswer& answer)
{
    // With no blank line headEnd is npos, so substr takes the whole output as the head and the
    // body stays empty.
    const size_t headEnd = output.find("\r\n\r\n");
    std::istringstream head(output.substr(0, headEnd));
    std::string line;
    if (std::getline(head, line)) {
        std::istringstream statusLine(line);
        std::string version;
        // From "HTTP/1.1 200 OK" the version word is skipped, 200 becomes the status and the rest
        // after the blanks becomes the reason.
        statusLine >> version >> answer.status;
        std::getline(statusLine >> std::ws, answer.reason);
        // getline splits only at '\n', so the '\r' of each CRLF line is still at the end.
        if (!answer.reason.empty() && answer.reason.back() == '\r') {
            answer.reason.pop_back();
        }
    }
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            // The value starts at the first non-blank after the colon; a later header whose
            // lower-cased name repeats an earlier one replaces it.
            answer.headers[lowerCase(line.substr(0, colon))] = line.substr(line.find_first_not_of(' ', colon + 1));
        }
    }
    // headEnd + 4 skips the four bytes of the blank line itself.
    answer.body = headEnd == std::string::npos ? std::string() : output.substr(headEnd + 4);
}

} // namespace

std::string CurlAnswer::Header(const std::string& name) const
{
    const auto found = headers.find(lowerCase(name));
    return found == headers.end() ? std::string() : found->second;
}

CurlAnswer Curl(const std::string& folder, const std::vector<std::string>& arguments)
{
    std::string path = folder + "/curl-XXXXXX";
    // mkstemp fills in the XXXXXX of path in place, so path then names the file that receives
    // curl's output.
    const UniqueFd output(::mkstemp(path.data()));
    std::vector<std::string> all{"-sS", "-i", "--max-time", "10"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    CurlAnswer answer;
    auto curl = CreateWinProcess();
    uint32_t code = 0;
    // The file goes to the child as descriptor 1; exitCode stays -1 unless the launch, a wait of
    // up to 30000 and reading the code all succeed.
    if (curl->Create("/usr/bin/curl", all, nullptr, {{output.Get(), 1}}) && curl->Wait(30000) &&
        curl->GetExitCode(code)) {
        answer.exitCode = static_cast<int>(code);
    }
    // The file is read even when curl did not run, giving status 0 and whatever output there is.
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    ::unlink(path.c_str());
    parseAnswer(text.str(), answer);
    return answer;
}

} // namespace NsTest
