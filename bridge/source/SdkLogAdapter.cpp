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
    return severity_level::trace;
}

NsCommon::LogLevel SdkLevelForSeverity(int severity)
{
    switch (severity) {
    case severity_level::trace: return NsCommon::LogDetail;
    case severity_level::debug: return NsCommon::LogTrace;
    case severity_level::info:
    case severity_level::warning: return NsCommon::LogAssert;
    case severity_level::error: return NsCommon::LogError;
    default: return NsCommon::LogLevel0;
    }
}

void CSdkLogAdapter::log(NsCommon::LogLevel level, const char*, int, const char* text)
{
    BOOST_LOG_STREAM_WITH_PARAMS(boost::log::trivial::logger::get(),
                                 (boost::log::keywords::severity = SeverityOfSdkLevel(level)))
        << text;
}

void InstallSdkLogAdapter()
{
    NsCommon::setLogger(std::make_shared<CSdkLogAdapter>());
}

} // namespace NsBridge
