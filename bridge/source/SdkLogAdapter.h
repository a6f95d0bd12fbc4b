#pragma once
// Carries the SDK's log lines into the worker's log, so that one file holds what happened to
// a browser on both sides.

#include "rtmp/Logger.h"

#include <boost/log/trivial.hpp>

namespace NsBridge {

// The worker's severity for an SDK level.
boost::log::trivial::severity_level SeverityOfSdkLevel(NsCommon::LogLevel level);
// The SDK level that lets through what the worker's level `severity` keeps.
NsCommon::LogLevel SdkLevelForSeverity(int severity);

class CSdkLogAdapter : public NsCommon::ILogger {
public:
    void log(NsCommon::LogLevel level, const char* file, int line, const char* text) override;
};

// Installs the adapter as the SDK's logger.
void InstallSdkLogAdapter();

} // namespace NsBridge
