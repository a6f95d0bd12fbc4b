/*
 * Sets the worker log level on the platform filter first and then on the SDK logger.
 */
#include "WorkerLogLevel.h"

#include "SdkLogAdapter.h"

#include "platform/LogLevel.h"

namespace NsBridge {

bool SetWorkerLogLevel(int64_t level)
{
    // The SDK level changes only if the platform accepts the level.
    if (level < 0 || level > 5 || !SetLogLevel(static_cast<int>(level))) {
        return false;
    }
    NsCommon::LoggerCfg::setLogLevel(SdkLevelForSeverity(static_cast<int>(level)));
    return true;
}

} // namespace NsBridge
