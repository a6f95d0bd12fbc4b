/*
 * Maps SDK log levels to Boost.Log severities in both directions and forwards SDK lines to the
 * trivial logger. Lines at warning and worse pass through a limiter kept per source place.
 */
#include "SdkLogAdapter.h"

#include <memory>

namespace NsBridge {

using boost::log::trivial::severity_level;

severity_level SeverityOfSdkLevel(NsCommon::LogLevel level)
{
    switch (level) {
    case NsCommon::LogLevel0: return severity_level::fatal;
    case NsCommon::LogLevel1:
    case NsCommon::LogError: return severity_level::error;
    case NsCommon::LogAssert: return severity_level::warning;
    case NsCommon::LogTrace: return severity_level::debug;
    case NsCommon::LogDetail: return severity_level::trace;
    }
    // Levels the switch does not name are logged at trace.
    return severity_level::trace;
}

NsCommon::LogLevel SdkLevelForSeverity(int severity)
{
    switch (severity) {
    case severity_level::trace: return NsCommon::LogDetail;
    case severity_level::debug: return NsCommon::LogTrace;
    case severity_level::info:
    // Info and warning both map to LogAssert; fatal and unknown values map to LogLevel0.
    case severity_level::warning: return NsCommon::LogAssert;
    case severity_level::error: return NsCommon::LogError;
    default: return NsCommon::LogLevel0;
    }
}

void CSdkLogAdapter::log(NsCommon::LogLevel level, const char* file, int line, const char* text)
{
    const severity_level severity = SeverityOfSdkLevel(level);
    // Severities run trace, debug, info, warning, error, fatal, so only warning, error and fatal
    // lines are limited.
    if (severity >= severity_level::warning && !limitOf(file, line).Admit(RateLimitedLogNow())) {
        return;
    }
    BOOST_LOG_STREAM_WITH_PARAMS(boost::log::trivial::logger::get(), (boost::log::keywords::severity = severity))
        << text;
}

CRateLimitedLog& CSdkLogAdapter::limitOf(const char* file, int line)
{
    const std::string path = file ? file : "";
    std::lock_guard<std::mutex> lock(m_mutex);
    auto& limit = m_limits[{path, line}];
    if (!limit) {
        // The place is the file name after the last slash plus the line: src/rtmp/a.cpp and 7 give
        // a.cpp:7. With no slash, npos plus one is 0, so the whole path is kept.
        const std::string place = path.substr(path.find_last_of('/') + 1) + ":" + std::to_string(line);
        limit = std::make_unique<CRateLimitedLog>([place](uint64_t heldBack) {
            BOOST_LOG_TRIVIAL(warning) << "SDK lines held back: " << heldBack << " from " << place
                                       << " since the last such line";
        });
    }
    // The reference stays valid after the lock is released because each limiter lives in a
    // unique_ptr and entries are never erased.
    return *limit;
}

void InstallSdkLogAdapter()
{
    NsCommon::setLogger(std::make_shared<CSdkLogAdapter>());
}

} // namespace NsBridge
