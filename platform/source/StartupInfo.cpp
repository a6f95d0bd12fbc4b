/*
 * Logs the build version, the kernel release and the physical memory size at startup.
 */
#include "platform/StartupInfo.h"

#include <boost/log/trivial.hpp>

#include <sys/utsname.h>
#include <unistd.h>

#include <sstream>

#ifndef CALVANE_VERSION_TEXT
// Used when the build defines no version text.
#define CALVANE_VERSION_TEXT "0.0.0.0"
#endif

// Divides by 2^30 and prints with the stream's default six significant digits, so 8589934592 gives
// "8" and 1610612736 gives "1.5".
std::string FormatGibibytes(uint64_t bytes)
{
    std::ostringstream text;
    text << static_cast<double>(bytes) / static_cast<double>(uint64_t{1} << 30);
    return text.str();
}

void LogStartupInfo()
{
    BOOST_LOG_TRIVIAL(info) << "Calvane Version " << CALVANE_VERSION_TEXT;
    utsname system{};
    if (::uname(&system) == 0) {
        BOOST_LOG_TRIVIAL(info) << "OS Version " << system.release;
    }
    // sysconf returns -1 on failure, and the check skips the line in that case.
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && pageSize > 0) {
        BOOST_LOG_TRIVIAL(info) << "Total memory "
                                << FormatGibibytes(static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize)) << "GB";
    }
}
