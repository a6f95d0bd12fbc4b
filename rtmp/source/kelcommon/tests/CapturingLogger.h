#pragma once
// Installs a logger that keeps every SDK log line, and restores the previous state on exit.

#include "rtmp/Logger.h"

#include <mutex>
#include <unistd.h>
#include <string>
#include <vector>

namespace NsTest {

struct LogRecord {
    NsCommon::LogLevel level;
    std::string file;
    int line;
    std::string text;
    pid_t thread = 0; // the thread that wrote the line
};

class CapturingLogger : public NsCommon::ILogger {
public:
    void log(NsCommon::LogLevel level, const char* file, int line, const char* text) override
    {
        const pid_t thread = gettid();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.push_back({level, file, line, text, thread});
    }

    std::vector<LogRecord> records()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }

    // Lines of assertion failures reported for `file`.
    std::vector<int> assertionLines(const std::string& file)
    {
        std::vector<int> lines;
        for (const auto& record : records()) {
            if (record.level == NsCommon::LogAssert && record.file == file) {
                lines.push_back(record.line);
            }
        }
        return lines;
    }

    size_t count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records.size();
    }

    // Lines whose text contains `text`.
    size_t countContaining(const std::string& text)
    {
        size_t lines = 0;
        for (const auto& record : records()) {
            lines += record.text.find(text) != std::string::npos ? 1 : 0;
        }
        return lines;
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<LogRecord> m_records;
};

// For the lifetime of the scope: `logger` installed as the plain SDK logger at `level`.
class ScopedLogger {
public:
    explicit ScopedLogger(NsCommon::LogLevel level = NsCommon::LogDetail)
        : ScopedLogger(std::make_shared<CapturingLogger>(), level)
    {
    }
    // With a logger of the test's own (one that also acts on certain lines).
    ScopedLogger(std::shared_ptr<CapturingLogger> logger, NsCommon::LogLevel level)
        : m_previousLevel(NsCommon::LoggerCfg::getLogLevel()),
          m_previousPlain(NsCommon::getLogger()),
          m_previousMulti(NsCommon::getMultiLogger()),
          m_logger(std::move(logger))
    {
        NsCommon::LoggerCfg::setLogLevel(level);
        NsCommon::setLogger(std::shared_ptr<NsCommon::IMultiLogger>());
        NsCommon::setLogger(std::static_pointer_cast<NsCommon::ILogger>(m_logger));
    }
    ScopedLogger(const ScopedLogger&) = delete;
    ScopedLogger& operator=(const ScopedLogger&) = delete;
    ~ScopedLogger()
    {
        NsCommon::LoggerCfg::setLogLevel(m_previousLevel);
        NsCommon::setLogger(m_previousPlain);
        NsCommon::setLogger(m_previousMulti);
    }

    CapturingLogger& operator*() { return *m_logger; }
    CapturingLogger* operator->() { return m_logger.get(); }

private:
    NsCommon::LogLevel m_previousLevel;
    std::shared_ptr<NsCommon::ILogger> m_previousPlain;
    std::shared_ptr<NsCommon::IMultiLogger> m_previousMulti;
    std::shared_ptr<CapturingLogger> m_logger;
};

} // namespace NsTest
