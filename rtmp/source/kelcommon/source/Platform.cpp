// Process, text and host facts of the Platform statics.

#include "rtmp/Platform.h"

#include "rtmp/Exception.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <link.h>
#include <netdb.h>
#include <unistd.h>

namespace {

constexpr unsigned kHostNameBufferSize = 256;

// For "/usr/lib/libx.so" this gives "libx.so"; a path with no slash is returned as it is.
std::string baseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct ModuleSearch {
    std::string wanted;
    std::string found;
};

int matchModule(dl_phdr_info* info, size_t, void* data)
{
    auto* search = static_cast<ModuleSearch*>(data);
    // Entries without a name, such as the main program, are skipped. The whole base name must
    // match, so "libx.so" does not match "libx.so.1".
    if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0' && baseName(info->dlpi_name) == search->wanted) {
        search->found = info->dlpi_name;
        // Returning nonzero stops dl_iterate_phdr at the first match.
        return 1;
    }
    return 0;
}

} // namespace

std::string Platform::SystemUtils::GetModulePath(const std::string& moduleName)
{
    if (moduleName.empty()) {
        char path[4096];
        // readlink does not terminate the text, so the returned length bounds the string.
        const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
        if (length <= 0) {
            throw Exception(NsCommon::kErrorNotFound);
        }
        return std::string(path, static_cast<size_t>(length));
    }
    ModuleSearch search{moduleName, {}};
    // The first loaded object whose base name matches wins, and the name is returned as the loader
    // recorded it.
    dl_iterate_phdr(matchModule, &search);
    if (search.found.empty()) {
        throw Exception(NsCommon::kErrorNotFound);
    }
    return search.found;
}

int Platform::GetProcPID()
{
    return static_cast<int>(getpid());
}

int Platform::VsPrintf(char* buffer, unsigned long long size, const char* format, va_list args)
{
    if (buffer == nullptr || size == 0 || format == nullptr) {
        return -1;
    }
    // The va_list is consumed here, so the caller may not reuse it.
    const int needed = std::vsnprintf(buffer, static_cast<size_t>(size), format, args);
    if (needed < 0) {
        buffer[0] = '\0';
        return -1;
    }
    // A text that does not fit is cut to the buffer.
    return static_cast<unsigned long long>(needed) < size ? needed : static_cast<int>(size - 1);
}

int Platform::VsPrintf(char* buffer, unsigned long long size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int written = VsPrintf(buffer, size, format, args);
    va_end(args);
    return written;
}

int Platform::VscPrintf(const char* format, va_list args)
{
    if (format == nullptr) {
        return -1;
    }
    // A null buffer with size 0 only measures the length the text would need.
    return std::vsnprintf(nullptr, 0, format, args);
}

int Platform::StrNCpy(char* destination, unsigned long long destinationSize, const char* source,
                      unsigned long long count)
{
    if (destination == nullptr || destinationSize == 0) {
        return EINVAL;
    }
    if (source == nullptr) {
        destination[0] = '\0';
        return EINVAL;
    }
    // Copies at most count bytes, stopping at a terminator. The copy plus its own terminator must
    // fit: for destinationSize 4, "abcd" has length 4, which is not less than 4, so the
    // destination is emptied and ERANGE is returned.
    const unsigned long long length = strnlen(source, static_cast<size_t>(count));
    if (length >= destinationSize) {
        destination[0] = '\0';
        return ERANGE;
    }
    std::memcpy(destination, source, static_cast<size_t>(length));
    destination[length] = '\0';
    return 0;
}

std::string Platform::GetHostName()
{
    char name[kHostNameBufferSize] = {};
    // The zero-filled buffer and the spare last byte keep the name terminated even if gethostname
    // truncates it.
    if (gethostname(name, sizeof name - 1) != 0) {
        return std::string();
    }
    return std::string(name);
}

// Resolves this host's own name to IPv4 addresses. Any failure yields an empty list.
std::vector<std::string> Platform::GetIPs()
{
    std::vector<std::string> addresses;
    const std::string host = GetHostName();
    if (host.empty()) {
        return addresses;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Fixing the socket type avoids one duplicate result per socket type for each address.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) {
        return addresses;
    }
    for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) {
            addresses.emplace_back(text);
        }
    }
    freeaddrinfo(found);
    return addresses;
}

int Platform::IsNAN(double value)
{
    return std::isnan(value) ? 1 : 0;
}

std::string Platform::GetTimeString()
{
    const time_t now = time(nullptr);
    // ctime_r needs 26 bytes, so 64 leaves room to spare.
    char text[64] = {};
    if (ctime_r(&now, text) == nullptr) {
        return std::string();
    }
    std::string result = text;
    // ctime's fixed format ends in a newline, which a log line does not want.
    if (!result.empty() && result.back() == '\n') {
        result.pop_back();
    }
    return result;
}
