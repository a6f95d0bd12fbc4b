// Stream names from file paths, and the host and application parts of rtmp URLs.

#include "rtmp/MessageHelpers.h"
#include "rtmp/Platform.h"

namespace NsKelCalvane {

namespace {

// Where the host part of a URL with "://" begins: after the "://" when it comes before the
// first "/", else at the start.
size_t hostStart(const std::string& url, size_t scheme)
{
    return scheme < url.find('/') ? scheme + 3 : 0;
}

} // namespace

std::string getStreamNameFromFile(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot < start) {
        return path.substr(start);
    }
    return path.substr(start, dot - start);
}

void getHostFromUrl(const std::string& url, std::string& host)
{
    const size_t scheme = url.find("://");
    if (scheme != std::string::npos) {
        const size_t start = hostStart(url, scheme);
        const size_t end = url.find_first_of(":/", start);
        host = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    } else if (url.find(":/") != std::string::npos) {
        host = Platform::GetHostName();
    }
}

void getApplicationFromUrl(const std::string& url, std::string& application, std::string& instance)
{
    size_t separator = std::string::npos;
    const size_t scheme = url.find("://");
    if (scheme != std::string::npos) {
        separator = url.find('/', hostStart(url, scheme));
    } else if (const size_t bare = url.find(":/"); bare != std::string::npos) {
        separator = bare + 1;
    }
    if (separator == std::string::npos) {
        return;
    }
    const std::string path = url.substr(separator + 1);
    const size_t split = path.find('/');
    if (split == std::string::npos) {
        application = path;
        return;
    }
    application = path.substr(0, split);
    instance = path.substr(split + 1);
}

} // namespace NsKelCalvane
