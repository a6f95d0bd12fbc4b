/*
 * Keeps one process-wide plain logger and one multi logger behind a mutex. logFormatted prefers
 * the multi logger, formats the message into a fixed stack buffer and hands the text on. Also
 * holds small string helpers used alongside logging.
 */
#include "rtmp/Logger.h"

#include "rtmp/Platform.h"

#include <cctype>
#include <cstdarg>
#include <mutex>

namespace NsCommon {

// Until changed, only assertion-level messages pass the level check.
std::atomic<LogLevel> LoggerCfg::m_level{LogAssert};

namespace {

constexpr size_t kLogBufferSize = 2048;

struct InstalledLoggers {
    std::mutex mutex;
    std::shared_ptr<ILogger> plain;
    std::shared_ptr<IMultiLogger> multi;
};

InstalledLoggers& installed()
{
    // A function-local static is initialised on first use, so a logger can be installed from
    // another static initialiser.
    static InstalledLoggers loggers;
    return loggers;
}

} // namespace

void setLogger(std::shared_ptr<ILogger> logger)
{
    auto& loggers = installed();
    std::lock_guard<std::mutex> lock(loggers.mutex);
    loggers.plain = std::move(logger);
}

void setLogger(std::shared_ptr<IMultiLogger> logger)
{
    auto& loggers = installed();
    std::lock_guard<std::mutex> lock(loggers.mutex);
    loggers.multi = std::move(logger);
}

std::shared_ptr<ILogger> getLogger()
{
    auto& loggers = installed();
    std::lock_guard<std::mutex> lock(loggers.mutex);
    // Returns a copy, so the logger stays alive for the caller even if setLogger replaces it
    // concurrently.
    return loggers.plain;
}

std::shared_ptr<IMultiLogger> getMultiLogger()
{
    auto& loggers = installed();
    std::lock_guard<std::mutex> lock(loggers.mutex);
    return loggers.multi;
}

void logFormatted(LogLevel level, const char* file, int line, const char* format, ...)
{
    // Only one logger receives each message, the multi one if installed. With neither installed,
    // nothing is formatted.
    auto multi = getMultiLogger();
    std::shared_ptr<ILogger> plain;
    if (!multi) {
        plain = getLogger();
        if (!plain) {
            return;
        }
    }

    char text[kLogBufferSize];
    va_list args;
    va_start(args, format);
    // Text beyond 2047 bytes is cut. A formatting error gives an empty message rather than an
    // unterminated buffer.
    int written = Platform::VsPrintf(text, sizeof text, format, args);
    va_end(args);
    if (written < 0) {
        text[0] = '\0';
    }

    if (multi) {
        multi->log(level, file, line, std::string(), text);
    } else {
        plain->log(level, file, line, text);
    }
}

void assertFailed(const char* file, int line)
{
    // The level is checked before formatting, so suppressed assertions cost no formatting.
    if (LoggerCfg::passes(LogAssert)) {
        logFormatted(LogAssert, file, line, "Assert failed in file: %s line: %d", file, line);
    }
}

} // namespace NsCommon

std::string toString(int value)
{
    return std::to_string(value);
}

std::string toString(unsigned value)
{
    return std::to_string(value);
}

std::string toString(char value)
{
    return std::string(1, value);
}

int compareNoCase(const std::string& a, const std::string& b)
{
    const size_t common = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < common; ++i) {
        // Passing a negative char to tolower is undefined, so each byte goes through unsigned
        // char.
        const int ca = std::tolower(static_cast<unsigned char>(a[i]));
        const int cb = std::tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb) {
            return ca < cb ? -1 : 1;
        }
    }
    if (a.size() == b.size()) {
        return 0;
    }
    // With equal common prefixes, the shorter string sorts first: "ab" against "ABC" gives -1.
    return a.size() < b.size() ? -1 : 1;
}
