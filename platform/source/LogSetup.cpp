#include "platform/LogSetup.h"

#include "ConsoleLogBackend.h"

#include "platform/LogFolderTrim.h"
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

#include <memory>

namespace logging = boost::log;

namespace {

constexpr const char* kRecordFormat = "[%TimeStamp%] [%ThreadID%] (%Severity%) : %Message%";

// A sink backend that also writes its buffer out after every warning, error and fatal record,
// so that the lines which matter after a crash are on disk already.
template <class Backend>
class FlushingBackend : public Backend {
public:
    using Backend::Backend;

    void consume(const logging::record_view& record, const typename Backend::string_type& message)
    {
        Backend::consume(record, message);
        const auto severity = record[logging::trivial::severity];
        if (severity && *severity >= logging::trivial::warning) {
            Backend::flush();
        }
    }
};

// Files created from here on are closed to others; each log file is also set explicitly.
void restrictNewFiles()
{
    // Never a moment with a looser mask than before: the first call already restricts.
    ::umask(::umask(027) | 027);
}

using FileBackend = FlushingBackend<logging::sinks::text_file_backend>;

void addFileSink(const LogConfig& config, const std::string& fileNamePrefix)
{
    restrictNewFiles();
    const uint64_t fileBytes = static_cast<uint64_t>(config.logFileSize) << 20;
    auto backend = boost::make_shared<FileBackend>(
        logging::keywords::file_name = LogFilePattern(config.logFolder, fileNamePrefix),
        logging::keywords::rotation_size = fileBytes, logging::keywords::auto_flush = false);
    boost::weak_ptr<FileBackend> weakBackend = backend;
    auto ownFiles = std::make_shared<COwnLogFiles>(
        config.logFolder, fileNamePrefix, LogFolderBudget{kLogFilesPerProcess, kEndedProcessLogFiles * fileBytes});
    // At start and at every rotation: the new file is closed to others, and older files of this
    // program go when they exceed the budget.
    backend->set_open_handler([weakBackend, ownFiles](std::ostream&) {
        if (auto opened = weakBackend.lock()) {
            const std::string path = opened->get_current_file_name().string();
            ::chmod(path.c_str(), 0640);
            ownFiles->Opened(path);
        }
    });
    auto sink = boost::make_shared<logging::sinks::synchronous_sink<FileBackend>>(backend);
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
        addFileSink(config, fileNamePrefix);
    }
    SetLogLevel(config.logLevel);
    logging::add_common_attributes();
    core->flush();
}

void FlushLog()
{
    logging::core::get()->flush();
}
