#pragma once
// The SDK's installable loggers, its level setting, assertions and small text helpers.

#include <atomic>
#include <memory>
#include <string>

namespace NsCommon {

enum LogLevel : int {
    LogLevel0 = 0,
    LogLevel1 = 1,
    LogError = 2,   // failures: exceptions caught, neighbours not found, socket errors
    LogAssert = 3,  // assertion failures
    LogTrace = 4,
    LogDetail = 5,
};

class ILogger {
public:
    virtual ~ILogger() = default;
    virtual void log(LogLevel level, const char* file, int line, const char* text) = 0;
};

class IMultiLogger {
public:
    virtual ~IMultiLogger() = default;
    virtual void log(LogLevel level, const char* file, int line, const std::string& tag, const char* text) = 0;
};

class LoggerCfg {
public:
    // A site of level N writes only when m_level is at least N. Safe to change from any thread.
    static std::atomic<LogLevel> m_level;

    static void setLogLevel(LogLevel level) { m_level.store(level, std::memory_order_relaxed); }
    static LogLevel getLogLevel() { return m_level.load(std::memory_order_relaxed); }
    static bool passes(LogLevel level) { return getLogLevel() >= level; }
};

// Replace the installed logger of that kind; an empty pointer removes it. Thread-safe.
void setLogger(std::shared_ptr<ILogger> logger);
void setLogger(std::shared_ptr<IMultiLogger> logger);
std::shared_ptr<ILogger> getLogger();
std::shared_ptr<IMultiLogger> getMultiLogger();

// Formats the text (cut to 2048 bytes) and hands it to the multi-logger, or else to the plain
// logger. Nothing is formatted when neither is installed. Callers test the level first
// (SDK_LOG does).
void logFormatted(LogLevel level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Reports a broken internal expectation at level 3 and returns; the caller goes on.
void assertFailed(const char* file, int line);

} // namespace NsCommon

std::string toString(int value);
std::string toString(unsigned value);
std::string toString(char value);

// Byte-wise comparison of lower-cased copies; a shorter equal prefix is less.
int compareNoCase(const std::string& a, const std::string& b);

// One SDK log site: nothing is evaluated or formatted unless `level` passes the SDK level.
#define SDK_LOG(level, ...)                                                                   \
    do {                                                                                     \
        if (::NsCommon::LoggerCfg::passes(level)) {                                          \
            ::NsCommon::logFormatted((level), __FILE__, __LINE__, __VA_ARGS__);              \
        }                                                                                    \
    } while (0)

#define SDK_ASSERT_FAILED() ::NsCommon::assertFailed(__FILE__, __LINE__)
