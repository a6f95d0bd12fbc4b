#pragma once
// Carries the SDK's log lines into the worker's log, so that one file holds what happened to
// a browser on both sides.

#include "platform/RateLimitedLog.h"

#include "rtmp/Logger.h"

#include <boost/log/trivial.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace NsBridge {

// The worker's severity for an SDK level.
boost::log::trivial::severity_level SeverityOfSdkLevel(NsCommon::LogLevel level);
// The SDK level that lets through what the worker's level `severity` keeps.
NsCommon::LogLevel SdkLevelForSeverity(int severity);

// Lines at warning and worse are rate limited per place in the SDK's source (CRateLimitedLog):
// a connect error that every retrying browser meets is written about once a second, with the
// count of those held back. Lines at debug and trace pass unlimited: they are asked for.
//
// Threads: the SDK's threads call log; m_mutex guards m_limits (taken before a limiter's own
// lock and the registry's, never while a line is written).
class CSdkLogAdapter : public NsCommon::ILogger {
public:
    void log(NsCommon::LogLevel level, const char* file, int line, const char* text) override;

private:
    // The limiter of one place in the source; places are few and fixed, so the map stays small.
    CRateLimitedLog& limitOf(const char* file, int line);

    std::mutex m_mutex;
    std::map<std::pair<std::string, int>, std::unique_ptr<CRateLimitedLog>> m_limits; // guarded by m_mutex
};

// Installs the adapter as the SDK's logger.
void InstallSdkLogAdapter();

} // namespace NsBridge
