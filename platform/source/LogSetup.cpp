#include "platform/LogSetup.h"

#include "ConsoleLogBackend.h"

#include "platform/LogLevel.h"
#include "platform/Tick.h"

#include <boost/log/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/trivial.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/log/utility/setup/formatter_parser.hpp>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include <sys/stat.h>
#include <unistd.h>

namespace logging = boost::log;

namespace {

constexpr const char* kRecordFormat = "[%TimeStamp%] [%ThreadID%] (%Severity%) : %Message%";

// Files created from here on are closed to others; each log file is also set explicitly.
void restrictNewFiles()
{
    // Never a moment with a looser mask than before: the first call already restricts.
    ::umask(::umask(027) | 027);
}

void addFileSink(const std::string& pattern, int32_t fileSizeMb)
{
    restrictNewFiles();
    auto backend = boost::make_shared<logging::sinks::text_file_backend>(
        logging::keywords::file_name = pattern,
        logging::keywords::rotation_size = static_cast<uint64_t>(fileSizeMb) << 20,
        logging::keywords::auto_flush = false);
    boost::weak_ptr<logging::sinks::text_file_backend> weakBackend = backend;
    backend->set_open_handler([weakBackend](std::ostream&) {
        if (auto opened = weakBackend.lock()) {
            ::chmod(opened->get_current_file_name().c_str(), 0640);
        }
    });
    auto sink = boost::make_shared<logging::sinks::synchronous_sink<logging::sinks::text_file_backend>>(backend);
    sink->set_formatter(logging::parse_formatter(kRecordFormat));
    logging::core::get()->add_sink(sink);
}

void addConsoleSink()
{
    auto sink = boost::make_shared<logging::sinks::synchronous_sink<CConsoleLogBackend>>(
        boost::make_shared<CConsoleLogBackend>(STDOUT_FILENO));
    sink->set_formatter(logging::parse_formatter(kRecordFormat));
    logging::core::get()->add_sink(sink);
}

} // namespace

std::string LogFilePattern(const std::string& folder, const std::string& prefix)
{
    return folder + prefix + std::to_string(::getpid()) + "_" + std::to_string(GetTickCount64()) + "_%N.log";
}

void SetUpLogging(const std::string& fileNamePrefix, const LogConfig& config, bool toConsole)
{
    auto core = logging::core::get();
    core->remove_all_sinks();
    logging::register_simple_formatter_factory<logging::trivial::severity_level, char>("Severity");
    if (toConsole) {
        addConsoleSink();
    } else {
        addFileSink(LogFilePattern(config.logFolder, fileNamePrefix), config.logFileSize);
    }
    SetLogLevel(config.logLevel);
    logging::add_common_attributes();
    core->flush();
}

void FlushLog()
{
    logging::core::get()->flush();
}
