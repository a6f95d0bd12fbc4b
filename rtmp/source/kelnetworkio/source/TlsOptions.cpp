/*
 * Holds the process-wide default TLS options in function-local statics created on first use;
 * setting and getting both lock the same mutex, and getting returns a copy.
 */
#include "rtmp/TlsOptions.h"

#include <mutex>

namespace {

std::mutex& defaultsMutex()
{
    static std::mutex mutex;
    return mutex;
}

TlsOptions& defaults()
{
    static TlsOptions options;
    return options;
}

} // namespace

namespace NsCommon {

void setDefaultTlsOptions(const TlsOptions& options)
{
    std::lock_guard<std::mutex> lock(defaultsMutex());
    defaults() = options;
}

TlsOptions getDefaultTlsOptions()
{
    std::lock_guard<std::mutex> lock(defaultsMutex());
    return defaults();
}

} // namespace NsCommon
